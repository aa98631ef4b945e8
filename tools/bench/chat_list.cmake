# The chat list through the node against plain SQLite reading the same rows and marks.
find_package(SQLite3 REQUIRED)
qlm_bench(chat_list SOURCES chat_list_bench.cpp LIBS qlm_http qlm_process qlm_store SQLite::SQLite3)
target_compile_definitions(bench_chat_list PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_chat_list quillmere)
