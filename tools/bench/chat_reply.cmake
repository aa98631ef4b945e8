# A long reply read to its end through the node against the same fake model service read directly.
qlm_bench(chat_reply SOURCES chat_reply_bench.cpp LIBS qlm_http qlm_json qlm_process qlm_fakes)
target_compile_definitions(bench_chat_reply PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_chat_reply quillmere)
