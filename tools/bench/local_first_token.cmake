# The first text piece of a chat through the provider "local" over the same request sent straight
# to the fake llama-server.
qlm_bench(local_first_token SOURCES local_first_token_bench.cpp LIBS qlm_local)
target_compile_definitions(bench_local_first_token PRIVATE QLM_FAKE_LLAMA_SERVER="$<TARGET_FILE:fake_llama_server>")
add_dependencies(bench_local_first_token fake_llama_server)
