# The local-models status over a minimal listing of the same models folder.
qlm_bench(local SOURCES local_bench.cpp LIBS qlm_local)
