# The first frame of a reply in a chat of 10,000 messages against the same in a chat of 10.
qlm_bench(long_chat SOURCES long_chat_bench.cpp LIBS qlm_http qlm_json qlm_process qlm_store qlm_fakes)
target_compile_definitions(bench_long_chat PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_long_chat quillmere)
