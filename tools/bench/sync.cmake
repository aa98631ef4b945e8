# sync-manifest: the scan of 10,000 synced files (1 GiB) against OpenSSL's SHA-256 (EVP_Digest, the
# processor's SHA instructions where it has them) over the same files, each read whole first.
# sync-apply: 100,000 received messages in 1,000 chats applied to the store against the same rows
# inserted through the SQLite C interface in one transaction.
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
qlm_bench(sync SOURCES sync_bench.cpp LIBS qlm_sync qlm_store SQLite::SQLite3 OpenSSL::Crypto)
