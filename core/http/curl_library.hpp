#pragma once

#include "core/base/result.hpp"
#include "core/base/shared_library.hpp"

#include <curl/curl.h>

// libcurl, opened at the first request rather than at the program's start: with its TLS, SSH,
// LDAP and Kerberos libraries it is about half of what the loader would map before the node
// answers.
namespace qlm::http {

// clang-format off
#define QLM_CURL_FUNCTIONS(X) \
    X(curl_global_init) X(curl_free) X(curl_easy_init) X(curl_easy_reset) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_perform) \
    X(curl_easy_getinfo) X(curl_easy_pause) X(curl_easy_strerror) X(curl_multi_init) \
    X(curl_multi_cleanup) X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform) \
    X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read) X(curl_multi_strerror) X(curl_slist_append) \
    X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup) X(curl_url_set) X(curl_url_get) \
    X(curl_url_strerror)
// clang-format on

struct CurlLibrary {
    QLM_CURL_FUNCTIONS(QLM_LIBRARY_MEMBER)
};

// The library opened and globally initialised once for the process; its failure stays the answer.
Result<CurlLibrary const*> load_curl();

// The library once load_curl has succeeded (every transfer begins with it).
inline CurlLibrary const& curl()
{
    return **load_curl();
}

// Points a transfer (and its proxy's) at the roots OpenSSL itself trusts: its default bundle and
// folder, or those SSL_CERT_FILE and SSL_CERT_DIR name. libcurl would otherwise keep the bundle it
// was built with, and mail read through OpenSSL would trust other roots than mail sent through it.
CURLcode use_system_roots(CURL* easy);

} // namespace qlm::http
