# A loopback client of the node while another computer (a network namespace) floods it with idle
# connections and stalled bodies; needs the right to make namespaces and says so when it cannot.
qlm_bench(server_flood SOURCES server_flood_bench.cpp LIBS qlm_base qlm_process)
target_compile_definitions(bench_server_flood PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_server_flood quillmere)
