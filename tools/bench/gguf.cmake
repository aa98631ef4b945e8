# The GGUF head reader over a plain buffered read of the same file, and the chat-template probe's
# renders over python3-jinja2 doing the same in one process.
qlm_bench(gguf SOURCES gguf_bench.cpp LIBS qlm_gguf)
target_compile_definitions(bench_gguf PRIVATE QLM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
