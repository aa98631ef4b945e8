# The first chunk of a streamed completion through the node's OpenAI-compatible endpoint over the
# same request sent straight to the fake llama-server.
qlm_bench(serve_first_token SOURCES serve_first_token_bench.cpp LIBS qlm_http qlm_json qlm_process qlm_records)
target_compile_definitions(bench_serve_first_token PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>"
  QLM_FAKE_LLAMA_SERVER="$<TARGET_FILE:fake_llama_server>")
add_dependencies(bench_serve_first_token quillmere fake_llama_server)
