#pragma once

#include "tests/fakes/fake_http_server.hpp"

#include <cstddef>
#include <string>
#include <string_view>

// The outside hosts the runtime parts come from, on 127.0.0.1: the llama.cpp project's releases
// and source archives, the PyPI JSON API, the Node.js distribution, and the maker's download
// service with its version.json. Files are served whole or from a "bytes=N-" range on, as a file
// server does.
namespace qlm::fakes {

class FakeFileHost {
public:
    FakeFileHost() = default;

    // Serves the bytes at the path (GET), with ranges.
    void add_file(std::string path, std::string bytes);
    // The llama.cpp release archive of a build under its release path.
    void add_llama_release(std::string_view build, std::string_view archive_name, std::string bytes);
    // version.json of the download service, with the answer's status.
    void set_version_document(std::string body, int status = 200);

    // The address that the QLM_BASE_* variables take.
    std::string base() const { return m_server.url(); }
    // config.toml's [account] service_url whose download service is this host.
    std::string account_service_url() const { return m_server.url("/account/"); }

    // How many requests asked for paths that begin with the prefix.
    std::size_t requests_for(std::string_view prefix) const;

    FakeHttpServer& server() { return m_server; }

private:
    FakeHttpServer m_server;
};

} // namespace qlm::fakes
