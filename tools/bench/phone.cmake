# One transcript turn of a call, from its last final piece to the "speak" request at the fake
# carrier (without the quiet time), against the same turn through engine::answer directly.
qlm_bench(phone_turn SOURCES phone_turn_bench.cpp LIBS qlm_phone qlm_engine qlm_turn qlm_store qlm_json qlm_fakes)
