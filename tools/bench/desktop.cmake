# The screenshot of a 2560x1440 private display (capture, scaling, JPEG) against XGetImage of the
# same screen alone.
qlm_bench(desktop SOURCES desktop_bench.cpp LIBS qlm_computer qlm_process PkgConfig::XLIBS)
