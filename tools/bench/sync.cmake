# sync-manifest: the scan of 10,000 synced files (1 GiB) against OpenSSL's SHA-256 (EVP_Digest, the
# processor's SHA instructions where it has them) over the same files, each read whole first.
# sync-apply: 100,000 received messages in 1,000 chats read from their bundle's text and stored,
# against the same rows inserted through the SQLite C interface with the store's settings, one
# transaction per batch.
# sync-memory-pull, sync-memory-serve: both nodes of a first sync of those messages, their peak
# resident memory against their own before the round plus 64 MiB, at 100,000 and at 300,000 messages.
# sync-memory-serve-again, sync-memory-serve-after: a second empty node pulls the 100,000 messages
# from the same node: its peak during that serve against its peak during the first, and its memory
# settled after both against its own before the first plus 32 MiB.
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
qlm_bench(sync SOURCES sync_bench.cpp LIBS qlm_sync qlm_store qlm_engine qlm_http qlm_json SQLite::SQLite3 OpenSSL::Crypto)
target_compile_definitions(bench_sync PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_sync quillmere)
