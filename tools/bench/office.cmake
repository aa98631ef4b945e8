# An ask of the fake RO Zezozo answered through the office line against the same turn started directly.
qlm_bench(office SOURCES office_ask_bench.cpp LIBS qlm_office qlm_fakes)
