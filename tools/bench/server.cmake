# The node's HTTP side against nginx under wrk (Debian's, both; pinned by taskset), its start and
# memory against a plain C server that binds a port and answers, and its memory after a chat
# against a plain C program streaming the same replies through libcurl. The baselines are no
# benchmarks themselves, so they do not carry the bench_ prefix that tools/bench/run looks for.
add_executable(server_minimal_baseline server_minimal.cpp)
target_include_directories(server_minimal_baseline PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(server_minimal_baseline PRIVATE qlm_warnings)
add_executable(curl_stream_baseline curl_stream_minimal.cpp)
target_link_libraries(curl_stream_baseline PRIVATE qlm_warnings CURL::libcurl)
qlm_bench(server SOURCES server_bench.cpp LIBS qlm_http qlm_json qlm_process qlm_server_http qlm_fakes)
target_compile_definitions(bench_server PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>"
  QLM_MINIMAL="$<TARGET_FILE:server_minimal_baseline>" QLM_CURL_STREAM="$<TARGET_FILE:curl_stream_baseline>")
add_dependencies(bench_server quillmere server_minimal_baseline curl_stream_baseline)
