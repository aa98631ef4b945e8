// The baseline of server-memory-1000: a plain C program that streams COUNT chat replies from a
// model service through Debian's libcurl on one handle, keeping each reply's bytes until the next
// request, as a client that shows one reply at a time would. Prints "streamed {count}" when done
// and then waits to be ended, so that its settled memory can be read.

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::size_t keep(char* data, std::size_t size, std::size_t count, void* reply)
{
    static_cast<std::string*>(reply)->append(data, size * count);
    return size * count;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL COUNT\n", argv[0]);
        return 2;
    }
    int const count = std::atoi(argv[2]);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 1;
    CURL* handle = curl_easy_init();
    if (!handle)
        return 1;
    static char const BODY[] = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Hi"}]})";
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    std::string reply;
    curl_easy_setopt(handle, CURLOPT_URL, argv[1]);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, BODY);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    for (int i = 0; i < count; ++i) {
        reply.clear();
        long status = 0;
        if (curl_easy_perform(handle) != CURLE_OK
            || curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
            std::fprintf(stderr, "request %d failed\n", i);
            return 1;
        }
    }
    std::printf("streamed %d\n", count);
    std::fflush(stdout);
    for (;;)
        ::pause();
}
