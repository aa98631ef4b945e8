# A sign-in through the node against the two key derivations it cannot do without.
qlm_bench(signin SOURCES signin_bench.cpp LIBS qlm_account qlm_http qlm_json qlm_process qlm_fakes)
target_compile_definitions(bench_signin PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_signin quillmere)
