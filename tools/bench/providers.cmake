# The providers' stream decoding against a bare JSON parse of the same events.
qlm_bench(providers SOURCES providers_bench.cpp LIBS qlm_providers)
