# Loading a model file from disk against GNU cp copying the same file on the same disk.
qlm_bench(loadfile SOURCES loadfile_bench.cpp LIBS qlm_loadfile qlm_process)
