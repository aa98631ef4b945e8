// Feeds sealed values as other computers and the account service send them: sync's sealed bodies
// (a team key's), the people's chat keys' wraps and sealed values, and key texts. Opening junk with
// a fixed key must fail cleanly, as must any bit flipped in a sealed copy of the input; what is
// sealed opens to itself, and a key text that reads is the canonical text of its bytes.
#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "core/people/people.hpp"
#include "core/sync/sync.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace qlm;

constexpr sync::TeamKey TEAM_KEY = {0x51, 0x75, 0x69, 0x6c, 0x6c, 0x6d, 0x65, 0x72, 0x65, 0x20, 0x66, 0x75, 0x7a,
    0x7a, 0x20, 0x74, 0x65, 0x61, 0x6d, 0x20, 0x6b, 0x65, 0x79, 0x20, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37};
constexpr people::Key CHAT_KEY = {0x63, 0x68, 0x61, 0x74, 0x20, 0x6b, 0x65, 0x79, 0x20, 0x6f, 0x66, 0x20, 0x74, 0x68,
    0x65, 0x20, 0x66, 0x75, 0x7a, 0x7a, 0x20, 0x74, 0x61, 0x72, 0x67, 0x65, 0x74, 0x20, 0x21, 0x21, 0x21, 0x21};
constexpr people::Key PRIVATE_KEY = {0x70, 0x72, 0x69, 0x76, 0x61, 0x74, 0x65, 0x20, 0x6b, 0x65, 0x79, 0x20, 0x6f,
    0x66, 0x20, 0x74, 0x68, 0x65, 0x20, 0x66, 0x75, 0x7a, 0x7a, 0x20, 0x74, 0x61, 0x72, 0x67, 0x65, 0x74, 0x2e, 0x2e};

void team_key_bodies(std::span<std::uint8_t const> input)
{
    fuzz::check(!sync::open_with_team_key(TEAM_KEY, input), "junk does not open with the team key");
    auto sealed = sync::seal_with_team_key(TEAM_KEY, input);
    auto const opened = sync::open_with_team_key(TEAM_KEY, sealed);
    fuzz::check(opened && std::ranges::equal(*opened, input), "a sealed body opens to itself");
    // The input picks the bit: any change to a sealed body is refused.
    std::size_t const bit = input.empty() ? 0 : (input[0] * 131 + input.size()) % (sealed.size() * 8);
    sealed[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    fuzz::check(!sync::open_with_team_key(TEAM_KEY, sealed), "a changed sealed body does not open");
}

void people_texts(std::string_view input)
{
    fuzz::check(!people::open_with_chat_key(CHAT_KEY, input), "junk does not open as a sealed value");
    fuzz::check(!people::open_chat_bytes(CHAT_KEY, input), "junk does not open as sealed bytes");
    fuzz::check(!people::unwrap_chat_key(input, PRIVATE_KEY), "junk does not unwrap as a chat key");
    if (auto const key = people::decode_key(input))
        fuzz::check(encoding::base64_encode(*key) == input, "a key text that reads is canonical");
    // Two public keys as the account service lists them, cut where the input has a line break.
    auto const cut = input.find('\n');
    auto const code = people::safety_code(input.substr(0, cut), cut == std::string_view::npos ? "" : input.substr(cut + 1));
    fuzz::check(!code || code->size() == 39, "a safety code has 39 characters");
}

// The first 32 bytes as a person's private key: a chat key wrapped for its public key unwraps with it.
void wrapped_for(std::span<std::uint8_t const> input)
{
    if (input.size() < 32)
        return;
    people::Key recipient {};
    std::copy_n(input.begin(), recipient.size(), recipient.begin());
    auto const wrapped = people::wrap_chat_key(CHAT_KEY, people::public_key_text(recipient));
    fuzz::check(wrapped.has_value(), "a chat key wraps for any person's public key");
    auto const unwrapped = people::unwrap_chat_key(*wrapped, recipient);
    fuzz::check(unwrapped && *unwrapped == CHAT_KEY, "a wrapped chat key unwraps to itself");
}

void sealed_json(std::string_view input)
{
    auto const value = json::parse(input);
    if (!value)
        return;
    auto const sealed = people::seal_with_chat_key(CHAT_KEY, *value);
    auto const opened = people::open_with_chat_key(CHAT_KEY, sealed);
    fuzz::check(opened && *opened == *value, "a sealed value opens to itself");
}

} // namespace

// A wrap that opens is kept among the opened chat keys (up to 4096), so most runs end holding more
// than they began with, and the engine would look for leaks after each: a search twenty times as
// slow.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(const_cast<char*>("-detect_leaks=0"));
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    team_key_bodies({data, size});
    auto const input = fuzz::text_of(data, size);
    people_texts(input);
    wrapped_for({data, size});
    sealed_json(input);
    return 0;
}
