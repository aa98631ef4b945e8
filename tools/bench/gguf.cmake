# The GGUF head reader over a plain buffered read of the same file.
qlm_bench(gguf SOURCES gguf_bench.cpp LIBS qlm_gguf)
