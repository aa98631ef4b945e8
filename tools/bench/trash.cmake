# Trash housekeeping of an account folder whose tombstones are all applied already, against a walk
# of the same tree that only reads each file's metadata.
qlm_bench(trash SOURCES trash_bench.cpp LIBS qlm_trash)
