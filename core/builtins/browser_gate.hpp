#pragma once

#include "core/base/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The headless browser goes where a page sends it: redirects, frames, images, scripts' requests
// and websockets. So that each of those connections is checked where it is made, the browser
// makes every one of them through this gate, a SOCKS5 proxy on 127.0.0.1 that lives for one call.
// The gate resolves the names itself and checks each connection twice: the address before
// connecting, so that a refused place never sees a connection, and the peer reached after, so
// that no spelling of an address slips past. A refused connection is never opened, and the call
// learns of it.
namespace qlm::builtins::detail {

// Whether a connection to this peer address (as text) and port may be made.
using ConnectionCheck = std::function<Result<>(std::string_view address, std::uint16_t port)>;

class BrowserGate {
public:
    // Listens on 127.0.0.1 at a free port.
    static Result<std::unique_ptr<BrowserGate>> open(ConnectionCheck check);
    BrowserGate(BrowserGate const&) = delete;
    BrowserGate& operator=(BrowserGate const&) = delete;
    ~BrowserGate();

    // The browser switches that send all its connections through the gate, loopback ones too.
    std::vector<std::string> browser_switches() const;
    std::uint16_t port() const;

    // Ends every connection, waits for each to finish, and gives the first refusal, if any.
    std::optional<Error> close();

    struct State;

private:
    explicit BrowserGate(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

} // namespace qlm::builtins::detail
