# Building a backup archive of a large account folder against GNU tar piped to gzip -1 of the same
# folder, and the node's peak resident memory while it makes a backup against the node idle.
qlm_bench(backup SOURCES backup_bench.cpp LIBS qlm_account qlm_store qlm_engine qlm_process qlm_http)
target_compile_definitions(bench_backup PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_backup quillmere)
