# The first text frame of a reply through the node against the same fake model service asked directly.
qlm_bench(chat_first_frame SOURCES chat_first_frame_bench.cpp LIBS qlm_http qlm_json qlm_process qlm_fakes)
target_compile_definitions(bench_chat_first_frame PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_chat_first_frame quillmere)
