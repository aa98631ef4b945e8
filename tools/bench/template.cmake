# Chat templates rendered from a parsed template over python3-jinja2 rendering the same compiled
# template; the templates come from the pinned @huggingface/ollama-utils in the source folder, and
# the long forms that models publish are written out in the benchmark itself.
qlm_bench(template SOURCES template_bench.cpp LIBS qlm_gguf qlm_json)
target_compile_definitions(bench_template PRIVATE QLM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
