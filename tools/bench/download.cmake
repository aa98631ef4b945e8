# The resumable downloader against Debian's curl, both fetching one file from nginx on loopback.
qlm_bench(download SOURCES download_bench.cpp LIBS qlm_runtime qlm_process)
