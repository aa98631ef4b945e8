# mailbox-catch-up: a computer away for 100,000 messages and 300 MiB of files catches up through the
# fake account service's mailbox (the other computer's delivery, then its own take), against the
# same changes pulled by direct exchange from the other computer running as a node.
qlm_bench(mailbox SOURCES mailbox_bench.cpp LIBS qlm_sync_round qlm_sync qlm_account qlm_store qlm_http qlm_json qlm_process qlm_fakes)
target_compile_definitions(bench_mailbox PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>")
add_dependencies(bench_mailbox quillmere)
