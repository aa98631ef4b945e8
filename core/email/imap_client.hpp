#pragma once

#include "core/base/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <forward_list>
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
// What the answer to one command may hold in all, its lines and literals together, those it drops
// included: however a server splits an answer, the node reads no more of it than this.
inline constexpr std::size_t ANSWER_LIMIT = 256 * 1024 * 1024;

struct Reply {
    // The untagged responses of the kind the command keeps, each in the bytes it came as: its lines
    // with the CR LF between them and its literals in place. Every other one is read and dropped.
    std::vector<std::string> untagged;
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
    static Result<std::unique_ptr<ImapClient>> connect(
        std::string const& host, std::uint16_t port, std::chrono::milliseconds step_limit);
    // A client on a socket the caller connected, its greeting not read and without TLS: the
    // response reader over any byte stream. It closes the socket.
    static std::unique_ptr<ImapClient> over_socket(int fd, std::string host,
        std::chrono::milliseconds step_limit, std::size_t answer_limit = ANSWER_LIMIT);

    // Sends "tag command" and reads up to the tagged line, keeping the untagged responses named
    // `keep` ("FETCH" of "* 3 FETCH (...)", "SEARCH", any case); a status other than OK is an error.
    Result<Reply> command(std::string_view command, std::string_view keep = {});
    // Sends the command and reads without failing on NO or BAD.
    Result<Reply> exchange(std::string_view command, std::string_view keep = {});

    // The pieces of an exchange that answers continuations itself (AUTHENTICATE).
    Result<std::string> send_tagged(std::string_view command);
    Result<> write_line(std::string_view line);
    Result<std::string> read_line();

    // The most bytes the reader has held at once: its read buffer and the responses kept so far.
    std::size_t most_held() const;

private:
    struct Socket;
    explicit ImapClient(std::unique_ptr<Socket> socket);
    Result<> read_response(std::string_view first_line, std::string* kept, std::size_t& room);

    std::unique_ptr<Socket> m_socket;
    unsigned m_next_tag = 1;
};

// A FETCH answer's items: "UID", "FLAGS" and the data items, by their names as sent. The data are
// views into the response, which must outlive the item.
struct FetchItem {
    FetchItem() = default;
    FetchItem(FetchItem const&) = delete;
    FetchItem& operator=(FetchItem const&) = delete;
    FetchItem(FetchItem&&) = default;
    FetchItem& operator=(FetchItem&&) = default;

    std::uint32_t uid = 0;
    bool has_uid = false;
    std::vector<std::string> flags;
    // Names as the server wrote them ("BODY[HEADER.FIELDS (FROM SUBJECT DATE)]", "RFC822", ...), in
    // upper case, with their data.
    std::vector<std::pair<std::string, std::string_view>> data;
    // Quoted strings with their escapes taken out, which data views: a list's elements stay put.
    std::forward_list<std::string> unescaped;
};
// The items of "* n FETCH (...)" as Reply keeps it; none when the response is not a FETCH.
std::optional<FetchItem> parse_fetch(std::string_view response);
// The numbers of "* SEARCH n n n"; none when the response is not a SEARCH.
std::optional<std::vector<std::uint32_t>> parse_search(std::string_view response);

// The text as an IMAP quoted string; a text with CR, LF or NUL is refused.
Result<std::string> quoted(std::string_view text);

} // namespace qlm::email::detail
