# The shell tool's child output: reading and dropping 256 MiB against sending it to /dev/null, and
# the memory that takes against the program idle; the tool's sandboxed commands against the same
# commands run plainly.
qlm_bench(shell SOURCES shell_bench.cpp LIBS qlm_builtins)
