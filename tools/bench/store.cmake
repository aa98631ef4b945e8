# The conversation store against plain SQLite statements on the same file: listing and digesting
# 20,000 chats, and applying a peer's batch of 20,000 messages.
find_package(SQLite3 REQUIRED)
qlm_bench(store SOURCES store_bench.cpp LIBS qlm_store SQLite::SQLite3)
