# Office documents: one replace in a large Word file over copying it, the text of a large part over
# unzip, and the memory that read takes over the part's size. The benchmark makes its file with
# libzip itself, which the module opens only at its first package.
qlm_bench(documents SOURCES documents_bench.cpp LIBS qlm_documents PkgConfig::LIBZIP)
