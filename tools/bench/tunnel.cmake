# The first text frame of a send relayed through the account service's tunnel against the same
# send relayed directly.
qlm_bench(tunnel_first_frame SOURCES tunnel_first_frame_bench.cpp LIBS qlm_account qlm_http qlm_json qlm_process qlm_fakes)
target_compile_definitions(bench_tunnel_first_frame PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_tunnel_first_frame quillmere)
