/*
 * Resolves the base address of each outside service, letting an environment variable replace the
 * built-in one, and judges hosts for that purpose. base_address finds the table row and passes it
 * to replaced_address, which takes a replacement that is https, or http to a loopback host, and
 * otherwise falls back to the built-in address. That test goes through url_host and
 * is_loopback_host, which work on the text alone, without a name lookup. Nothing is cached, so the
 * environment is read again at each call.
 */
#include "core/runtime/runtime.hpp"

#include "core/log/log.hpp"

#include <array>
#include <cstdlib>

namespace qlm::runtime {

namespace {

struct BaseEntry {
    Base base;
    char const* variable;
    char const* address;
};

// The two Azure addresses carry a literal {region}, which base_address returns unfilled.
constexpr std::array<BaseEntry, 14> BASES {{
    {Base::Llama, "QLM_BASE_LLAMA", "https://github.com"},
    {Base::Pypi, "QLM_BASE_PYPI", "https://pypi.org/pypi"},
    {Base::Torch, "QLM_BASE_TORCH", "https://download.pytorch.org/whl/cpu"},
    {Base::Node, "QLM_BASE_NODE", "https://nodejs.org/dist"},
    {Base::Hub, "QLM_BASE_HUB", "https://huggingface.co"},
    {Base::OpenAi, "QLM_BASE_OPENAI", "https://api.openai.com"},
    {Base::Fal, "QLM_BASE_FAL", "https://queue.fal.run"},
    {Base::GoogleStt, "QLM_BASE_GOOGLE_STT", "https://speech.googleapis.com"},
    {Base::GoogleTts, "QLM_BASE_GOOGLE_TTS", "https://texttospeech.googleapis.com"},
    {Base::AzureStt, "QLM_BASE_AZURE_STT", "https://{region}.stt.speech.microsoft.com"},
    {Base::AzureTts, "QLM_BASE_AZURE_TTS", "https://{region}.tts.speech.microsoft.com"},
    {Base::Deepgram, "QLM_BASE_DEEPGRAM", "https://api.deepgram.com"},
    {Base::Cartesia, "QLM_BASE_CARTESIA", "https://api.cartesia.ai"},
    {Base::ElevenLabs, "QLM_BASE_ELEVENLABS", "https://api.elevenlabs.io"},
}};

// Paths are appended as "{}/...", as in converter_source_address, so a slash kept here would be
// doubled.
std::string without_trailing_slashes(std::string_view address)
{
    while (address.ends_with('/'))
        address.remove_suffix(1);
    return std::string(address);
}

// The host of an authority "[user@]host[:port]", brackets of an IPv6 host kept.
std::string_view host_of(std::string_view authority)
{
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool acceptable(std::string_view address)
{
    if (address.starts_with("https://"))
        return true;
    return address.starts_with("http://") && is_loopback_host(url_host(address));
}

} // namespace

std::string replaced_address(char const* variable, char const* built_in)
{
    char const* replacement = std::getenv(variable);
    if (replacement == nullptr || *replacement == '\0')
        return built_in;
    if (acceptable(replacement))
        return without_trailing_slashes(replacement);
    log::warn(LOG_TARGET, "{} is not an https address nor one on this computer; using {}", variable, built_in);
    return built_in;
}

std::string base_address(Base base)
{
    for (auto const& entry : BASES) {
        if (entry.base == base)
            return replaced_address(entry.variable, entry.address);
    }
    return {};
}

std::string url_host(std::string_view address)
{
    auto first = address.find('/');
    auto second = first == std::string_view::npos ? first : address.find('/', first + 1);
    if (second == std::string_view::npos)
        return std::string(address);
    auto rest = address.substr(second + 1);
    return std::string(rest.substr(0, rest.find('/')));
}

bool is_loopback_host(std::string_view host)
{
    host = host_of(host);
    if (host == "localhost" || host == "[::1]")
        return true;
    // The size test keeps a bare ".localhost", with no name before the dot, from passing.
    if (constexpr std::string_view suffix = ".localhost"; host.size() > suffix.size() && host.ends_with(suffix))
        return true;
    // 127.0.0.0/8 in dotted decimal, four parts of at most three digits each up to 255.
    if (!host.starts_with("127."))
        return false;
    int parts = 0;
    while (!host.empty()) {
        auto dot = host.find('.');
        auto part = host.substr(0, dot);
        // The length and digit tests must come before std::stoi, which throws on text that is no
        // number or is too large.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos
            || std::stoi(std::string(part)) > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        host.remove_prefix(dot + 1);
        // A dot at the end, as in "127.0.0.1.", leaves nothing behind it and is refused.
        if (host.empty())
            return false;
    }
    // Short forms fail here: "127.1" has only two parts.
    return parts == 4;
}

} // namespace qlm::runtime
