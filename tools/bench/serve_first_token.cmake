# The first chunk of a streamed completion through the node's OpenAI-compatible endpoint over the
# same request sent straight to the fake llama-server.
qlm_bench(serve_first_token SOURCES serve_first_token_bench.cpp LIBS qlm_http qlm_json qlm_process qlm_records)
target_compile_definitions(bench_serve_first_token PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>"
  QLM_FAKE_LLAMA_SERVER="$<TARGET_FILE:fake_llama_server>")
add_dependencies(bench_serve_first_token quillmere fake_llama_server)
# The floor beside it: a minimal blocking relay in front of the same fake.
add_executable(serve_first_token_floor serve_first_token_floor.cpp)
target_link_libraries(serve_first_token_floor PRIVATE qlm_warnings)
target_include_directories(serve_first_token_floor PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(bench_serve_first_token PRIVATE QLM_SERVE_FLOOR="$<TARGET_FILE:serve_first_token_floor>")
add_dependencies(bench_serve_first_token serve_first_token_floor)
