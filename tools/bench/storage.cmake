# The storage overview of a data folder of 100,000 files, against du -sb on the same tree.
qlm_bench(storage SOURCES storage_bench.cpp LIBS qlm_storage qlm_runners qlm_process)
