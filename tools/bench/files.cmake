# A chat file of 50 MiB fetched through the node against nginx serving the same file on 127.0.0.1.
qlm_bench(files SOURCES files_bench.cpp LIBS qlm_process qlm_http qlm_json)
target_compile_definitions(bench_files PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_files quillmere)
