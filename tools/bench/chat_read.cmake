# The node's memory after it answered GET /api/sessions/:id/messages of a chat of 100,000 messages.
qlm_bench(chat_read SOURCES chat_read_bench.cpp LIBS qlm_http qlm_process qlm_store)
target_compile_definitions(bench_chat_read PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_chat_read quillmere)
