#include "core/builtins/detail.hpp"

#include "core/base/encoding.hpp"
#include "core/util/own_names.hpp"
#include "core/util/web_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>

// The browser reads an address by the URL standard, not as written: "127.1" and "0x7f000001" open
// 127.0.0.1, "%6Cocalhost" opens localhost, and a backslash ends the host like a slash. The
// own-address check reads it the same way (util's reading, the percent signs decoded), so no
// spelling of the node's address slips past it; one it cannot read is not opened at all.
namespace qlm::builtins::detail {

namespace {

constexpr char ONLY_WEB_ADDRESSES[] = "only http and https addresses can be opened";
constexpr char NOT_THE_NODE[] = "the node's own address is not opened by the web tools";

bool is_ascii(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The host as the browser connects to it; none when the browser could not read it.
std::optional<std::string> canonical_host(std::string const& host)
{
    if (host.starts_with('[')) {
        std::string const inner = host.substr(1, host.size() - 2);
        in6_addr v6 {};
        char text[INET6_ADDRSTRLEN] = {};
        if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1 || !::inet_ntop(AF_INET6, &v6, text, sizeof text))
            return std::nullopt;
        return std::string(text);
    }
    if (host.find('%') == std::string::npos)
        return host;
    // The browser decodes the host before it reads it as a name or an IPv4 address.
    auto const decoded = encoding::percent_decode(host);
    if (decoded.find_first_of("%/\\?#@:[] ") != std::string::npos)
        return std::nullopt;
    // A name the browser maps to ASCII first (full-width digits, say) is left as it is, and the
    // check refuses it at the node's port.
    if (!is_ascii(decoded))
        return decoded;
    auto again = util::parse_url("http://" + decoded + "/");
    if (!again || !again->host)
        return std::nullopt;
    return *again->host;
}

} // namespace

std::optional<WebAddress> web_address(std::string_view url)
{
    auto parsed = util::parse_url(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host)
        return std::nullopt;
    auto host = canonical_host(*parsed->host);
    if (!host)
        return std::nullopt;
    return WebAddress {.scheme = parsed->scheme, .host = std::move(*host), .port = parsed->effective_port()};
}

std::uint16_t node_port(BuiltinContext const* context)
{
    return context && context->node_port ? context->node_port->load() : 0;
}

Result<> check_browser_address(BuiltinContext const* context, std::string_view url)
{
    auto const address = web_address(url);
    if (!address)
        return fail(ONLY_WEB_ADDRESSES, ErrorKind::InvalidInput);
    auto const port = node_port(context);
    if (port == 0 || address->port != port)
        return {};
    // A name the access layer cannot read as plain ASCII may still be this computer to the browser.
    bool const plain = std::all_of(address->host.begin(), address->host.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::optional<util::OwnNames> names;
    auto const own = [&]() -> util::OwnNames const& {
        if (!names)
            names = util::OwnNames::of_this_computer();
        return *names;
    };
    if (!plain || util::is_this_computer(address->host, own))
        return fail(NOT_THE_NODE, ErrorKind::Permission);
    return {};
}

Result<> check_fetch_peer(std::uint16_t node_port, std::string_view address, std::uint16_t port)
{
    if (node_port != 0 && port == node_port && util::is_loopback_peer(address))
        return fail(NOT_THE_NODE, ErrorKind::Permission);
    return {};
}

} // namespace qlm::builtins::detail
