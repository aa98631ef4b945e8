# A tool call's clip made on a stand-in media engine and stored among the chat's files, against the
# same make request sent with curl and the file copied with cp.
qlm_bench(media SOURCES media_bench.cpp LIBS qlm_media_make qlm_process)
target_compile_definitions(bench_media PRIVATE QLM_OWN_NETNS="${PROJECT_SOURCE_DIR}/tests/support/own_netns")
