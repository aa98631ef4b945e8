/*
 * Fetches a web page for a model and returns its text under a line with the status and content
 * type. The request carries a check that is asked about each peer address and port, so the node's
 * own port stays out of reach. The body is read up to a fixed size, made valid UTF-8, stripped of
 * HTML where the type says so, and only then cut to the length asked for.
 */
#include "core/builtins/detail.hpp"

#include "core/base/text.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_errors.hpp"

#include <algorithm>

namespace qlm::builtins::detail {

namespace {

constexpr std::chrono::seconds FETCH_LIMIT {45};
constexpr char USER_AGENT[] = "Mozilla/5.0 (X11; Linux x86_64) Quillmere/1.0";
// More of a page than any model reads; the text is made from what came before it.
constexpr std::size_t BODY_LIMIT = 16 * 1024 * 1024;

// Bytes outside this range, line breaks included, would spoil the one-line header of the answer.
bool is_visible_ascii_or_tab(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

// Reads until the stream ends or the limit is reached. The last chunk may overshoot: 16777200
// bytes held plus a chunk of 8192 make 16785392, which the resize cuts to 16777216.
Result<std::string> read_body(http::Stream& stream)
{
    std::string body;
    while (body.size() < BODY_LIMIT) {
        auto chunk = QLM_TRY(stream.next_chunk());
        if (!chunk)
            break;
        body += *chunk;
    }
    if (body.size() > BODY_LIMIT)
        body.resize(BODY_LIMIT);
    return body;
}

} // namespace

Result<Output> run_fetch_tool(BuiltinContext const* context, json::Value const& input)
{
    auto const url = arg_text(input, "url");
    auto const max_chars = arg_whole(input, "max_chars", detail::DEFAULT_PAGE_CHARS);

    http::Request request;
    request.url = url;
    request.options.total_timeout = FETCH_LIMIT;
    // The port is read once here and kept in the closure, so it stays the same for the whole
    // request.
    request.options.user_agent = USER_AGENT;
    // Asked again for every hop of a redirect and whatever name the host has.
    request.options.check_connection
        = [own = node_port(context)](
              std::string_view address, std::uint16_t port) { return check_fetch_peer(own, address, port); };
    auto stream = QLM_TRY(http::open(request));
    auto const content_type = stream.headers().get("content-type");
    // A missing or unprintable type becomes empty, and the body is then treated as plain text.
    std::string const type(content_type && is_visible_ascii_or_tab(*content_type) ? *content_type : "");
    auto body = QLM_TRY(read_body(stream));

    // Comes before the HTML step, since the size limit may have cut the body in the middle of a
    // character.
    auto text = text::to_valid_utf8(body);
    if (type.find("html") != std::string::npos)
        text = html_to_text(text);
    // Cut after the conversion, so that markup doesn't use up the amount the caller asked for.
    auto const kept = text::first_chars(text, static_cast<std::size_t>(max_chars));
    return Output {fmt::format("[{} {}]\n{}", http::status_line(stream.status()), type, kept), std::nullopt};
}

} // namespace qlm::builtins::detail
