// Feeds a mail server's side of an IMAP connection to the client's response reader, over a socket
// whose other end holds the input and then closes: the client asks, reads what comes up to its
// tag, and asks again until the stream ends. Nothing may crash; the reader keeps no more than the
// server sent, once per uid asked for, and never stops a response it parses at a literal's marker;
// the FETCH and SEARCH parsers take every response.
#include "core/email/imap_client.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace {

using namespace qlm;
using namespace qlm::email::detail;

// Within what one write leaves in a socket's buffer without a reader.
constexpr std::size_t MOST_INPUT = 64 * 1024;

// The count of a literal marker "{n}" or "{n+}" at the end of the text read so far.
std::optional<std::size_t> marker_count(std::string_view text)
{
    if (!text.ends_with('}'))
        return std::nullopt;
    auto const open = text.rfind('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    auto digits = text.substr(open + 1, text.size() - open - 2);
    if (digits.ends_with('+'))
        digits.remove_suffix(1);
    std::size_t count = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return count;
}

// Whether a response as the reader keeps it ends in a marker: its last line, what follows its last
// literal, is the one to look at, since a literal's bytes may end like a marker themselves.
bool ends_at_a_marker(std::string_view response)
{
    for (;;) {
        auto const end = response.find("\r\n");
        if (end == std::string_view::npos)
            return marker_count(response).has_value();
        auto const count = marker_count(response.substr(0, end)).value_or(0);
        response.remove_prefix(std::min(response.size(), end + 2 + count));
    }
}

void check_response(std::string_view response)
{
    fuzz::check(!ends_at_a_marker(response), "a FETCH response does not end before its literal");
    // Both parsers are run only to be sure they hold up on any answer; what they find is not checked.
    (void)parse_fetch(response);
    (void)parse_search(response);
}

Keep const FETCH {.kind = Keep::Kind::Fetch, .uids = {1, 2, 3}, .items = {"BODY[]", "RFC822"}};
Keep const SEARCH {.kind = Keep::Kind::Search, .most = 4};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size > MOST_INPUT)
        return 0;
    int ends[2];
    fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair is made");
    for (std::size_t sent = 0; sent < size;) {
        auto const wrote = ::write(ends[1], data + sent, size - sent);
        fuzz::check(wrote > 0, "the server's side is written");
        sent += static_cast<std::size_t>(wrote);
    }
    ::shutdown(ends[1], SHUT_WR);
    auto client = ImapClient::over_socket(ends[0], "imap.test", std::chrono::seconds(10));
    client->watch_fetch_responses(check_response);
    std::size_t kept = 0;
    for (int asked = 0; asked < 64; ++asked) {
        auto const reply
            = asked % 2 == 0 ? client->exchange("NOOP", FETCH) : client->command("UID SEARCH ALL", SEARCH);
        if (!reply) {
            // The refusal's text is built only to be sure building it holds up; its words are not checked.
            (void)reply.error().full_text();
            break;
        }
        fuzz::check(reply->found.size() <= SEARCH.most, "a search keeps its highest numbers only");
        fuzz::check(std::ranges::is_sorted(reply->found)
                && std::ranges::adjacent_find(reply->found) == reply->found.end(),
            "a search's numbers come ascending, each once");
        // Each number kept took at least a digit and a space of the input.
        kept += 2 * reply->found.size();
        for (auto const& fetched : reply->fetched) {
            fuzz::check(std::ranges::find(FETCH.uids, fetched.uid) != FETCH.uids.end(),
                "only uids asked for are kept");
            fuzz::check(std::ranges::count(reply->fetched, fetched.uid, &Fetched::uid) == 1, "each uid once");
            for (auto const& item : fetched.data)
                kept += item ? item->size() : 0;
        }
        kept += reply->status.size() + reply->text.size();
        fuzz::check(kept <= size, "the reader keeps no more than the server sent");
    }
    client.reset();
    ::close(ends[1]);
    return 0;
}
