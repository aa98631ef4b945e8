#pragma once

#include "core/base/result.hpp"
#include "core/process/process.hpp"
#include "tests/support/free_port.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

// Debian's nginx serving a folder on 127.0.0.1, as the real file server that downloads are tested
// and measured against. Under /slow/ the same files come at 64 KiB/s after their first 4 MiB, so
// a test can act while a transfer is surely under way. Every request is logged to access.log as
// "uri status range if-range".
namespace qlm::test_support {

class Nginx {
public:
    // Serves `www`; keeps its configuration, logs and temporary files in `work`.
    static Result<Nginx> start(std::filesystem::path const& www, std::filesystem::path const& work)
    {
        HeldPort const held;
        auto const port = held.port();
        if (!port)
            return fail("no free port on 127.0.0.1");
        write_config(www, work, *port);
        ProcessOptions options;
        options.program = "nginx";
        options.args = {
            "-p", work.string(), "-c", (work / "nginx.conf").string(), "-e", (work / "error.log").string()};
        options.stdout_mode = Stdio::Null;
        options.stderr_mode = Stdio::Null;
        auto process = QLM_TRY(Process::create(std::move(options)));
        if (!comes_to_listen(process, *port, std::chrono::seconds(20)))
            return fail("nginx did not listen on port " + std::to_string(*port));
        return Nginx(std::move(process), *port, work);
    }

    std::uint16_t port() const { return m_port; }
    std::string url(std::string const& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    std::string access_log() const
    {
        std::ifstream in(m_work / "access.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The nginx master, whose workers serve.
    Process& process() { return m_process; }

private:
    Nginx(Process process, std::uint16_t port, std::filesystem::path work)
        : m_process(std::move(process))
        , m_port(port)
        , m_work(std::move(work))
    {
    }

    static void write_config(
        std::filesystem::path const& www, std::filesystem::path const& work, std::uint16_t port)
    {
        std::filesystem::create_directories(work);
        auto const w = work.string();
        std::ofstream(work / "nginx.conf")
            // As root, nginx would hand its workers to nobody, who cannot read a private folder.
            << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\ndaemon off;\npid " << w
            << "/nginx.pid;\nerror_log " << w << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
            << "  log_format ranges '$uri $status \"$http_range\" \"$http_if_range\"';\n"
            << "  access_log " << w << "/access.log ranges;\n"
            << "  client_body_temp_path " << w << "/body;\n  proxy_temp_path " << w << "/proxy;\n"
            << "  fastcgi_temp_path " << w << "/fastcgi;\n  uwsgi_temp_path " << w << "/uwsgi;\n"
            << "  scgi_temp_path " << w << "/scgi;\n"
            << "  default_type application/octet-stream;\n  sendfile on;\n"
            << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << www.string() << ";\n"
            << "    location /slow/ {\n      alias " << www.string() << "/;\n"
            << "      limit_rate_after 4m;\n      limit_rate 64k;\n    }\n  }\n}\n";
    }

    Process m_process;
    std::uint16_t m_port;
    std::filesystem::path m_work;
};

} // namespace qlm::test_support
