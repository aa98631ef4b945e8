# Listing 20 of 5,000 messages from Debian's dovecot over TLS through email::list_messages, over
# the same exchange written and read raw over OpenSSL; in a network and mount namespace of its
# own with the run's CA (tests/support/own_netns_tls, as root).
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
qlm_bench(mail SOURCES mail_bench.cpp LIBS qlm_email qlm_process OpenSSL::SSL GTest::gtest)
target_compile_definitions(bench_mail PRIVATE QLM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
