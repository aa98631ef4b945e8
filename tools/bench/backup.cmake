# Building a backup archive of a large account folder against GNU tar piped to gzip -1 of the same
# folder, and the peak resident memory while it builds against the process idle.
qlm_bench(backup SOURCES backup_bench.cpp LIBS qlm_account qlm_store qlm_engine)
