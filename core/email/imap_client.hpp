#pragma once

#include "core/base/result.hpp"
#include "core/email/email.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Our small IMAP client: one TCP connection, TLS through OpenSSL with the system's roots, the
// host's name checked, literals read by their byte count so that no message text is taken for a
// response line.
namespace qlm::email::detail {

// The longest response line (a large mailbox's UID SEARCH answer is one line) and literal.
inline constexpr std::size_t LINE_LIMIT = 16 * 1024 * 1024;
inline constexpr std::size_t LITERAL_LIMIT = 256 * 1024 * 1024;

// What a command keeps of its answer; every other untagged response is read and dropped.
struct Keep {
    enum class Kind {
        // The tagged status alone.
        Status,
        // Whether a CAPABILITY response names `word`.
        Capability,
        // The highest `most` numbers of the SEARCH responses, each once.
        Search,
        // Of the FETCH responses, those for `uids`, once per uid: the \Seen flag and the data
        // items named in `items` (in upper case), each the first that came.
        Fetch,
    };
    Kind kind = Kind::Status;
    std::string word {};
    std::size_t most = 0;
    std::vector<std::uint32_t> uids {};
    std::vector<std::string> items {};
};

// One message's FETCH answer as kept: its data items in the order of Keep::items, none for an item
// that did not come.
struct Fetched {
    std::uint32_t uid = 0;
    bool seen = false;
    std::vector<std::optional<std::string>> data;
};

struct Reply {
    // Capability: whether the word was offered.
    bool offered = false;
    // Search: ascending.
    std::vector<std::uint32_t> found;
    // Fetch: in the order their uids were first answered.
    std::vector<Fetched> fetched;
    // "OK", "NO" or "BAD", and the rest of the tagged line.
    std::string status;
    std::string text;
};

class ImapClient {
public:
    ImapClient(ImapClient const&) = delete;
    ImapClient& operator=(ImapClient const&) = delete;
    // A connection that took in a large answer hands what the allocator kept of it back to the
    // system as it ends: the node's size after a read is that of its idle self.
    ~ImapClient();

    // Connected, greeting read and TLS in place: from the first byte on 993, else by STARTTLS,
    // which the server must offer.
    static Result<std::unique_ptr<ImapClient>> connect(std::string const& host, std::uint16_t port,
        std::chrono::milliseconds step_limit, std::size_t answer_limit = ANSWER_LIMIT);
    // A client on a socket the caller connected, its greeting not read and without TLS: the
    // response reader over any byte stream. It closes the socket.
    static std::unique_ptr<ImapClient> over_socket(int fd, std::string host,
        std::chrono::milliseconds step_limit, std::size_t answer_limit = ANSWER_LIMIT);

    // Sends "tag command" and reads up to the tagged line, keeping what `keep` names of the
    // untagged responses as they come; a status other than OK is an error.
    Result<Reply> command(std::string_view command, Keep const& keep = {});
    // Sends the command and reads without failing on NO or BAD.
    Result<Reply> exchange(std::string_view command, Keep const& keep = {});

    // The pieces of an exchange that answers continuations itself (AUTHENTICATE).
    Result<std::string> send_tagged(std::string_view command);
    Result<> write_line(std::string_view line);
    Result<std::string> read_line();

    // The most bytes the reader has held at once: its read buffer, the response being parsed and
    // what the answer keeps, by the reader's own count.
    std::size_t most_held() const;
    // Shows `watch` every FETCH response as the reader parses it, the literals it dropped made
    // empty; for the fuzz target.
    void watch_fetch_responses(std::function<void(std::string_view response)> watch);

private:
    struct Socket;
    struct Answer;
    explicit ImapClient(std::unique_ptr<Socket> socket);
    Result<> drop_response(std::string_view first_line, std::size_t& room);
    Result<> read_fetch(std::string_view first_line, Answer& answer, std::size_t& room);
    Result<> take_search(std::string_view line, Answer& answer);

    std::unique_ptr<Socket> m_socket;
    unsigned m_next_tag = 1;
};

// A FETCH answer's items: "UID", whether FLAGS hold \Seen, and the data items by their names as
// sent. The data are views into the response, which must outlive the item.
struct FetchItem {
    FetchItem() = default;
    FetchItem(FetchItem const&) = delete;
    FetchItem& operator=(FetchItem const&) = delete;
    FetchItem(FetchItem&&) = default;
    FetchItem& operator=(FetchItem&&) = default;

    std::uint32_t uid = 0;
    bool has_uid = false;
    bool seen = false;
    // Names as the server wrote them ("BODY[HEADER.FIELDS (FROM SUBJECT DATE)]", "RFC822", ...), in
    // upper case, with their data.
    std::vector<std::pair<std::string, std::string_view>> data;
    // Quoted strings with their escapes taken out, which data views: a list's elements stay put.
    std::forward_list<std::string> unescaped;
};
// The items of "* n FETCH (...)", literals in place; none when the response is not a FETCH.
std::optional<FetchItem> parse_fetch(std::string_view response);
// The same with only the data items named in `wanted` (upper case), each the first that came.
std::optional<FetchItem> parse_fetch(std::string_view response, std::vector<std::string> const& wanted);
// The numbers of "* SEARCH n n n"; none when the response is not a SEARCH.
std::optional<std::vector<std::uint32_t>> parse_search(std::string_view response);

// The text as an IMAP quoted string; a text with CR, LF or NUL is refused.
Result<std::string> quoted(std::string_view text);

} // namespace qlm::email::detail
