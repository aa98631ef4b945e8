# Restoring a 1 GiB folder's backup through the node: its peak resident memory against the node
# idle, and its time against `tar -xzf` of the plain archive.
qlm_bench(restore SOURCES restore_bench.cpp LIBS qlm_account qlm_store qlm_engine qlm_process qlm_http qlm_json)
target_compile_definitions(bench_restore PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_restore quillmere)
