#pragma once

#include "core/base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qlm::server::http {

// A TCP socket bound to an address and listening. Move-only; closes its socket when it goes.
class Listener {
public:
    // Binds the address text ("0.0.0.0", "127.0.0.1", "::1", "localhost", ...) and the port and
    // listens; port 0 lets the system pick a free port. The error's message is the system's reason
    // alone ("Address already in use"), so that it fits a sentence such as
    // "port 7788 busy (Address already in use); picking a free one".
    static Result<Listener> bind(std::string_view address, std::uint16_t port);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(Listener const&) = delete;
    Listener& operator=(Listener const&) = delete;
    ~Listener();

    // The port really bound, also when 0 was asked for.
    std::uint16_t port() const { return m_port; }
    // The bound address and port: "0.0.0.0:7788", "[::1]:7788".
    std::string const& local_address() const { return m_local_address; }

    int fd() const { return m_fd; }

private:
    Listener(int fd, std::uint16_t port, std::string local_address);

    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::string m_local_address;
};

} // namespace qlm::server::http
