/*
 * Groundwork shared by the speech requests: it turns stored settings into keys and addresses,
 * takes WAV recordings apart and sends HTTP requests whose answers are JSON. A request goes from
 * json_answer through send_to, which makes an error of any status outside 200 to 299, and the body
 * is parsed after that. Failed requests come back as Result errors, whereas a missing secret is an
 * empty optional, so that the caller picks the message. Nothing here keeps state between calls.
 */
#include "core/speech/requests.hpp"
#include "core/speech/speech.hpp"

#include "core/config/secret_refs.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qlm::speech {

using namespace std::chrono_literals;

// The field holds either the secret itself or SECRET_REF_PREFIX followed by a name to look up. An
// unset field, a node credential's name and an unknown name all give nullopt, so callers cannot
// tell them apart.
std::optional<std::string> resolve_secret(std::optional<std::string> const& field, config::Secrets const& secrets)
{
    if (!field)
        return std::nullopt;
    std::string_view const value = *field;
    if (!value.starts_with(config::SECRET_REF_PREFIX))
        return std::string(value);
    auto const name = value.substr(config::SECRET_REF_PREFIX.size());
    if (config::is_node_credential(name))
        return std::nullopt;
    auto const found = secrets.find(std::string(name));
    if (found == secrets.end())
        return std::nullopt;
    return found->second;
}

http::Options http_client()
{
    http::Options options;
    options.total_timeout = 180s;
    return options;
}

namespace {

// Little-endian: the bytes 80 3E 00 00 give 0x3E80, which is 16000. The caller must make sure that
// four bytes are there.
std::uint32_t le32(std::string_view bytes, std::uint64_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::uint64_t>(i)]);
    return value;
}

} // namespace

std::optional<WavRecording> read_wav(std::string_view bytes)
{
    if (bytes.size() < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        return std::nullopt;
    std::uint64_t const end = bytes.size();
    std::uint32_t sample_rate = 16000;
    std::uint64_t at = 12;
    // The size check above and the break below keep at under end here; otherwise the unsigned end
    // - at would wrap to a huge number.
    while (end - at >= 8) {
        auto const id = bytes.substr(at, 4);
        std::uint64_t const size = le32(bytes, at + 4);
        // The rate sits 4 bytes into the chunk's content, so 16 bytes from the chunk's start must
        // exist. With no such chunk before the data, 16000 stays.
        if (id == "fmt " && end - at >= 16) {
            sample_rate = le32(bytes, at + 12);
        } else if (id == "data") {
            auto const start = at + 8;
            // A stated size larger than what follows is cut to the end of the bytes.
            auto const stop = std::min(end, start + size);
            return WavRecording {std::string(bytes.substr(start, stop - start)), sample_rate, std::string(bytes)};
        }
        // Chunks are padded to an even length: size 5 moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size % 2);
        if (at >= end)
            break;
    }
    return std::nullopt;
}

namespace detail {

Error fail(std::string message)
{
    return Error(std::move(message), ErrorKind::InvalidInput);
}

Error answered(std::string_view service, http::Response const& response)
{
    return Error::format(ErrorKind::Http, "{} answered {}: {}", service, http::status_line(response.status), response.body);
}

Result<http::Response> send_to(std::string_view service, http::Request const& request)
{
    auto response = http::send(request);
    if (!response)
        return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(answered(service, *response));
    return response;
}

Result<json::Value> json_answer(std::string_view service, http::Request const& request)
{
    auto response = send_to(service, request);
    if (!response)
        return std::unexpected(response.error());
    return json::parse(response->body);
}

std::optional<std::string> text_field(json::Value const& value, std::string_view key)
{
    auto const text = value[key].as_string();
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

std::string text_member(json::Value const& value, std::string_view key)
{
    return text_field(value, key).value_or("");
}

Result<MicrosoftAccess> microsoft_access(runtime::Base base, std::optional<std::string> const& secret,
    std::optional<std::string> const& region, config::Secrets const& secrets, std::string_view key_message,
    std::string_view region_message)
{
    auto key = resolve_secret(secret, secrets);
    if (!key)
        return std::unexpected(fail(std::string(key_message)));
    // The region becomes part of the address, so only ASCII letters and digits pass: "westeurope"
    // does, "west/europe" and an empty region do not. It is required even when the address has no
    // placeholder.
    bool const label = region && !region->empty() && std::ranges::all_of(*region, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (!label)
        return std::unexpected(fail(std::string(region_message)));
    auto address = runtime::base_address(base);
    constexpr std::string_view placeholder = "{region}";
    if (auto at = address.find(placeholder); at != std::string::npos)
        address.replace(at, placeholder.size(), *region);
    return MicrosoftAccess {std::move(*key), std::move(address)};
}

// An empty string counts as unset, so that a caller's value_or supplies its default.
std::optional<std::string> filled(std::optional<std::string> const& field)
{
    if (field && !field->empty())
        return field;
    return std::nullopt;
}

std::string without_trailing_slashes(std::string_view address)
{
    while (address.ends_with('/'))
        address.remove_suffix(1);
    return std::string(address);
}

// With the path "/audio/transcriptions", the bases "host", "host/" and "host/v1/" all give
// "host/v1/audio/transcriptions".
std::string openai_address(std::string_view base, std::string_view path)
{
    auto const trimmed = without_trailing_slashes(base);
    if (std::string_view(trimmed).ends_with("/v1"))
        return trimmed + std::string(path);
    return trimmed + "/v1" + std::string(path);
}

} // namespace detail

} // namespace qlm::speech
