#include "core/http/curl_library.hpp"

#include "core/base/shared_library.hpp"

namespace qlm::http {

namespace {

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

} // namespace qlm::http
