# A poll of one shared chat's new messages through the node against the same two account-service
# answers fetched by a plain client.
qlm_bench(shared_poll SOURCES shared_poll_bench.cpp LIBS qlm_http qlm_json qlm_process qlm_people qlm_fakes)
target_compile_definitions(bench_shared_poll PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_shared_poll quillmere)
