/*
 * Decides which network addresses a media service may lead to. service_options notes in the shared
 * ServicePeer flag when a request connects to a local address, and fetch_answer_address later
 * reads that flag to judge addresses named in the answer. The service request therefore has to be
 * sent before the fetch, with the same peer.
 */
#include "core/media_make/make.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <thread>

namespace qlm::media {

namespace {

bool ipv4_is_local(std::array<unsigned char, 4> const& a)
{
    // The masks compare part of the second byte: 172.16 to 172.31 match because 31 & 0xF0 is 16,
    // while 172.32 does not. Likewise 100.64 to 100.127 match, and 100.128 does not.
    return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254)
        || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168)
        || (a[0] == 100 && (a[1] & 0xC0) == 64);
}

} // namespace

Pace real_pace()
{
    Pace pace;
    pace.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    return pace;
}

bool is_local_network_address(std::string_view address)
{
    // inet_pton takes no brackets and needs a terminated string, hence the copy.
    std::string const text(address.starts_with('[') && address.ends_with(']')
            ? address.substr(1, address.size() - 2)
            : address);
    std::array<unsigned char, 4> v4 {};
    if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1)
        return ipv4_is_local(v4);
    std::array<unsigned char, 16> v6 {};
    if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1)
        return true; // not a number: never taken for a public peer
    static constexpr std::array<unsigned char, 12> MAPPED {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6.data(), MAPPED.data(), MAPPED.size()) == 0)
        return ipv4_is_local({v6[12], v6[13], v6[14], v6[15]});
    bool const zero_head = std::all_of(v6.begin(), v6.begin() + 15, [](unsigned char b) { return b == 0; });
    if (zero_head && (v6[15] == 0 || v6[15] == 1))
        return true; // unspecified, loopback
    // Unique local addresses (fc00::/7) and link-local ones (fe80::/10).
    return (v6[0] & 0xFE) == 0xFC || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80);
}

http::Options service_options(std::chrono::milliseconds limit, ServicePeer const& peer)
{
    http::Options options;
    options.total_timeout = limit;
    // A redirect is the service's answer, never a second peer that could make it count as local.
    options.follow_redirects = false;
    options.check_connection = [flag = peer.on_local_network](std::string_view address, std::uint16_t) -> Result<> {
        // This check refuses nothing; it only raises the flag, and nothing here lowers it again.
        if (is_local_network_address(address))
            flag->store(true);
        return {};
    };
    return options;
}

Result<http::Response> fetch_answer_address(
    std::string const& url, std::chrono::milliseconds limit, ServicePeer const& peer)
{
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return fail(fmt::format("the service named an address that is not http or https: {}", url),
            ErrorKind::InvalidInput);
    http::Request request;
    request.url = url;
    request.options.total_timeout = limit;
    request.options.follow_redirects = false;
    // The flag is read once, as the request is built: a service reached on the local network may
    // name local addresses, a public one may not.
    request.options.check_connection
        = [allowed = peer.on_local_network->load()](std::string_view address, std::uint16_t) -> Result<> {
        if (!allowed && is_local_network_address(address))
            return fail(fmt::format("the service named an address on this computer or its local network ({})", address),
                ErrorKind::Permission);
        return {};
    };
    return http::send(request);
}

std::optional<std::int64_t> whole_number(json::Value const& value)
{
    if (value.is_i64())
        return value.i64();
    // A larger unsigned value would not fit the signed result, so it gives none, as a fraction or
    // a string does.
    if (value.is_u64() && value.u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value.u64());
    return std::nullopt;
}

std::string size_text(json::Value const& request)
{
    // A missing side falls back by itself: width 512 without a height gives "512x1024".
    return fmt::format(
        "{}x{}", whole_number(request["width"]).value_or(1024), whole_number(request["height"]).value_or(1024));
}

} // namespace qlm::media
