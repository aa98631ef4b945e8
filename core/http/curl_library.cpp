#include "core/http/curl_library.hpp"

#include "core/base/shared_library.hpp"

#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qlm::http {

namespace {

// OpenSSL's own answer to where the system's roots are; libcurl has loaded libcrypto already.
// clang-format off
#define QLM_ROOTS_FUNCTIONS(X) \
    X(X509_get_default_cert_file) X(X509_get_default_cert_file_env) X(X509_get_default_cert_dir) \
    X(X509_get_default_cert_dir_env)
// clang-format on

struct RootsLibrary {
    QLM_ROOTS_FUNCTIONS(QLM_LIBRARY_MEMBER)
};

QLM_DEFINE_LIBRARY_LOAD(RootsLibrary, load_roots, "libcrypto.so.3", QLM_ROOTS_FUNCTIONS)

// The variable's value when it is set, as OpenSSL reads it, else OpenSSL's default.
std::string chosen(char const* variable, char const* fallback)
{
    char const* set = ::secure_getenv(variable);
    return set ? set : fallback;
}

Result<CurlLibrary> bind_curl()
{
    auto const library = QLM_TRY(SharedLibrary::open("libcurl.so.4"));
    CurlLibrary table;
    QLM_CURL_FUNCTIONS(QLM_LIBRARY_BIND)
    if (auto code = table.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return failf(ErrorKind::Other, "libcurl did not start: {}", table.curl_easy_strerror(code));
    return table;
}

} // namespace

Result<CurlLibrary const*> load_curl()
{
    return load_once<CurlLibrary, bind_curl>();
}

CURLcode use_system_roots(CURL* easy)
{
    auto const loaded = load_roots();
    if (!loaded)
        return CURLE_SSL_CACERT_BADFILE;
    auto const& roots = **loaded;
    auto const file = chosen(roots.X509_get_default_cert_file_env(), roots.X509_get_default_cert_file());
    auto const dir = chosen(roots.X509_get_default_cert_dir_env(), roots.X509_get_default_cert_dir());
    // OpenSSL passes over a bundle it cannot read, where libcurl would refuse every connection.
    struct stat found { };
    bool const readable
        = ::stat(file.c_str(), &found) == 0 && S_ISREG(found.st_mode) && ::access(file.c_str(), R_OK) == 0;
    char const* const bundle = readable ? file.c_str() : nullptr;
    char const* const folder = dir.empty() ? nullptr : dir.c_str();
    CURLcode code = CURLE_OK;
    for (auto [option, value] : {std::pair {CURLOPT_CAINFO, bundle}, std::pair {CURLOPT_CAPATH, folder},
             std::pair {CURLOPT_PROXY_CAINFO, bundle}, std::pair {CURLOPT_PROXY_CAPATH, folder}})
        if (code == CURLE_OK)
            code = curl().curl_easy_setopt(easy, option, value);
    return code;
}

} // namespace qlm::http
