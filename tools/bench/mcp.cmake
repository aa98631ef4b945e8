# tools/call list_agents through the node's MCP endpoint against a minimal C server answering the
# same bytes, and the same call at 10,000 agents over 1,000.
add_executable(mcp_minimal_baseline mcp_minimal.cpp)
target_link_libraries(mcp_minimal_baseline PRIVATE qlm_warnings)
target_include_directories(mcp_minimal_baseline PRIVATE ${PROJECT_SOURCE_DIR})
qlm_bench(mcp_call SOURCES mcp_call_bench.cpp LIBS qlm_http qlm_process)
target_compile_definitions(bench_mcp_call PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>"
  QLM_MCP_MINIMAL="$<TARGET_FILE:mcp_minimal_baseline>")
add_dependencies(bench_mcp_call quillmere mcp_minimal_baseline)
