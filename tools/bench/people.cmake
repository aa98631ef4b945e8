# The shared chats of an account opened from a warm answer cache, against the same unwraps and
# title openings done with bare libsodium calls.
qlm_bench(people SOURCES people_bench.cpp LIBS qlm_people qlm_fakes PkgConfig::SODIUM)
