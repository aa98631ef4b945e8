# A tools/list call through the node's MCP endpoint against GET /api/changes on the same node.
qlm_bench(mcp_call SOURCES mcp_call_bench.cpp LIBS qlm_http qlm_process)
target_compile_definitions(bench_mcp_call PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_mcp_call quillmere)
