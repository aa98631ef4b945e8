# The first text frame of a send relayed to the chat's home computer against the same send made there.
qlm_bench(relay_first_frame SOURCES relay_first_frame_bench.cpp LIBS qlm_account qlm_http qlm_json qlm_process qlm_fakes)
target_compile_definitions(bench_relay_first_frame PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_relay_first_frame quillmere)
