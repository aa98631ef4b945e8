# The conversation store against plain SQLite doing the same work on the same file: appending
# messages, listing a long chat and many chats, the digests, and applying a peer's batch.
find_package(SQLite3 REQUIRED)
qlm_bench(store SOURCES store_bench.cpp LIBS qlm_store SQLite::SQLite3)
