#include "core/http/curl_library.hpp"

#include "core/base/shared_library.hpp"

namespace qlm::http {

namespace {

Result<CurlLibrary> bind_curl()
{
    auto const library = QLM_TRY(SharedLibrary::open("libcurl.so.4"));
    CurlLibrary f;
    QLM_TRY(library.bind(f.global_init, "curl_global_init"));
    QLM_TRY(library.bind(f.free, "curl_free"));
    QLM_TRY(library.bind(f.easy_init, "curl_easy_init"));
    QLM_TRY(library.bind(f.easy_cleanup, "curl_easy_cleanup"));
    QLM_TRY(library.bind(f.easy_setopt, "curl_easy_setopt"));
    QLM_TRY(library.bind(f.easy_getinfo, "curl_easy_getinfo"));
    QLM_TRY(library.bind(f.easy_pause, "curl_easy_pause"));
    QLM_TRY(library.bind(f.easy_strerror, "curl_easy_strerror"));
    QLM_TRY(library.bind(f.multi_init, "curl_multi_init"));
    QLM_TRY(library.bind(f.multi_cleanup, "curl_multi_cleanup"));
    QLM_TRY(library.bind(f.multi_add_handle, "curl_multi_add_handle"));
    QLM_TRY(library.bind(f.multi_remove_handle, "curl_multi_remove_handle"));
    QLM_TRY(library.bind(f.multi_perform, "curl_multi_perform"));
    QLM_TRY(library.bind(f.multi_poll, "curl_multi_poll"));
    QLM_TRY(library.bind(f.multi_info_read, "curl_multi_info_read"));
    QLM_TRY(library.bind(f.multi_strerror, "curl_multi_strerror"));
    QLM_TRY(library.bind(f.slist_append, "curl_slist_append"));
    QLM_TRY(library.bind(f.slist_free_all, "curl_slist_free_all"));
    QLM_TRY(library.bind(f.url, "curl_url"));
    QLM_TRY(library.bind(f.url_cleanup, "curl_url_cleanup"));
    QLM_TRY(library.bind(f.url_set, "curl_url_set"));
    QLM_TRY(library.bind(f.url_get, "curl_url_get"));
    QLM_TRY(library.bind(f.url_strerror, "curl_url_strerror"));
    if (auto code = f.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return failf(ErrorKind::Other, "libcurl did not start: {}", f.easy_strerror(code));
    return f;
}

} // namespace

Result<CurlLibrary const*> load_curl()
{
    return load_once<CurlLibrary, bind_curl>();
}

} // namespace qlm::http
