# Another computer's clip made through POST /api/media/make on a stand-in engine that writes 100 MB,
# against Debian's base64 encoding the same file.
qlm_bench(media_make_b64 SOURCES media_make_b64_bench.cpp LIBS qlm_media qlm_runtime qlm_process qlm_http qlm_json)
target_compile_definitions(bench_media_make_b64 PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>"
  QLM_OWN_NETNS="${PROJECT_SOURCE_DIR}/tests/support/own_netns")
add_dependencies(bench_media_make_b64 quillmere)
