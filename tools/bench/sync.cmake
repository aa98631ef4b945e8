# sync-manifest: the scan of 10,000 synced files (1 GiB) against sha256sum over the same files.
# sync-apply: 100,000 received messages in 1,000 chats applied to the store against the same rows
# inserted through the SQLite C interface in one transaction.
find_package(SQLite3 REQUIRED)
qlm_bench(sync SOURCES sync_bench.cpp LIBS qlm_sync qlm_store qlm_process SQLite::SQLite3)
