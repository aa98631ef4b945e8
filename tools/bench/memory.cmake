# The chat search of the memory tools against plain SQLite reading and lower-casing the same rows.
find_package(SQLite3 REQUIRED)
qlm_bench(memory SOURCES memory_bench.cpp LIBS qlm_builtins SQLite::SQLite3)
