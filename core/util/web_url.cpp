/*
 * Takes the scheme, host and port out of an address and compares two addresses by them. parse_url
 * cleans the input, cuts off the scheme, finds the authority by the rules for that kind of scheme,
 * then drops the user part and separates port from host. The path, query and fragment are not
 * split; they remain only in url.text. The pieces are views into url.text, so that string must not
 * change during parsing. Numeric hosts of special schemes are rewritten to one dotted form, which
 * lets same_origin compare hosts as plain strings.
 */
#include "core/util/web_url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::util {

namespace {

bool is_ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte characters pass untouched.
char to_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), to_lower);
    return out;
}

// Schemes whose addresses always have a host and treat "\" like "/".
bool is_special(std::string_view scheme)
{
    static constexpr std::array<std::string_view, 6> SPECIAL {"http", "https", "ws", "wss", "ftp", "file"};
    return std::ranges::find(SPECIAL, scheme) != SPECIAL.end();
}

// Leading and trailing controls and spaces go, tabs and line breaks anywhere, as browsers do.
std::string clean(std::string_view text)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
    // as blanks.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    }
    return out;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part)
{
    // The prefix picks the base and is removed, since from_chars does not accept "0x": "0x7f" is
    // 127, "010" is 8, and a bare "0x" is 0. A single "0" stays decimal.
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        base = 16;
        if (part.empty())
            return 0;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        base = 8;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    // from_chars stops at the first character it cannot use, so the end is checked too: "12a" and
    // the octal "08" both fail. A value too large for 64 bits fails through `error`.
    if (error != std::errc() || end != part.data() + part.size())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> split_dots(std::string_view host)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        // There is always at least one part, even for an empty host, so callers may use back(). A
        // dot at the end gives an empty last part: "a.b." is "a", "b" and "".
        parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

// A host whose last label is a number is an IPv4 address or nothing at all.
bool ends_in_number(std::string_view host)
{
    auto parts = split_dots(host);
    // One dot at the end is allowed and does not hide the number before it: "1.2.3.4." still
    // counts.
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    auto last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, is_ascii_digit))
        return true;
    // Looks for a lower-case "0x" only, so the host must already be lowered.
    return last.starts_with("0x") && ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host)
{
    auto parts = split_dots(host);
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    if (parts.size() > 4)
        return failf(ErrorKind::InvalidInput, "invalid IPv4 address: {}", host);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = part.empty() ? std::nullopt : ipv4_number(part);
        if (!number)
            return failf(ErrorKind::InvalidInput, "invalid IPv4 address: {}", host);
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return failf(ErrorKind::InvalidInput, "invalid IPv4 address: {}", host);
    }
    // The last part fills all the bytes the earlier ones leave: its limit is 2^32 for one part,
    // 2^24 for two and 256 for four. The check for more than four parts has to come first to keep
    // the shift in range.
    std::uint64_t const last_limit = std::uint64_t {1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit)
        return failf(ErrorKind::InvalidInput, "invalid IPv4 address: {}", host);
    std::uint64_t address = numbers.back();
    // The earlier parts take the high bytes from the left: "127.1" is (127 << 24) + 1, written as
    // 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return fmt::format(
        "{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view text)
{
    if (text.empty())
        return std::optional<std::uint16_t> {};
    // Wider than a port, so that 70000 is read whole and then refused by the range check.
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535)
        return failf(ErrorKind::InvalidInput, "invalid port: {}", text);
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

} // namespace

std::uint16_t Url::effective_port() const
{
    if (port)
        return *port;
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    return 0;
}

Result<Url> parse_url(std::string_view input)
{
    Url url;
    url.text = clean(input);
    std::string_view text = url.text;

    auto colon = text.find(':');
    // Only the form of a scheme is asked for, not a known one: "localhost:8080" passes with the
    // scheme "localhost" and, having no "//", ends up without a host.
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0]))
        return failf(ErrorKind::InvalidInput, "not an address: {}", text);
    auto scheme = text.substr(0, colon);
    bool const scheme_ok = std::ranges::all_of(scheme,
        [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; });
    if (!scheme_ok)
        return failf(ErrorKind::InvalidInput, "not an address: {}", text);
    url.scheme = lower(scheme);
    auto rest = text.substr(colon + 1);

    bool const special = is_special(url.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    if (url.scheme == "file") {
        if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1]))
            return url;
        rest.remove_prefix(2);
    } else if (special) {
        // Browsers read any run of slashes after a special scheme as the start of the authority.
        while (!rest.empty() && is_slash(rest.front()))
            rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        return url;
    }

    auto authority_end
        = std::ranges::find_if(rest, [&](char c) { return is_slash(c) || c == '?' || c == '#'; });
    auto authority = rest.substr(0, static_cast<std::size_t>(authority_end - rest.begin()));
    // The last '@' counts, since the user part may hold one itself: "u@x@h" leaves "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port_text;
    // An IPv6 address has colons of its own, so its port is looked for only after the bracket:
    // "[::1]:80" gives the host "[::1]" and port 80.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return failf(ErrorKind::InvalidInput, "invalid IPv6 address: {}", authority);
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return failf(ErrorKind::InvalidInput, "invalid host: {}", authority);
            port_text = after.substr(1);
        }
    } else if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
        host = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
    }
    url.port = QLM_TRY(parse_port(port_text));

    if (host.empty()) {
        // A file: address may leave its host out; every other special address needs one.
        if (special && url.scheme != "file")
            return failf(ErrorKind::InvalidInput, "address without a host: {}", text);
        return url;
    }
    std::string lowered = lower(host);
    if (special && !lowered.starts_with('[') && ends_in_number(lowered))
        lowered = QLM_TRY(parse_ipv4(lowered));
    url.host = std::move(lowered);
    return url;
}

bool same_origin(Url const& a, Url const& b)
{
    return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

} // namespace qlm::util
