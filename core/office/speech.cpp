/*
 * Translates between what is said in the office and what is written in the chat, without any state
 * of its own: an ask becomes a chat message, a reply becomes commands and speech, an error becomes
 * a sentence. A reply has to pass split_office_blocks before spoken_text, which drops everything
 * between fences and would lose the commands. The commands found then go through
 * checked_block_commands before they are sent.
 */
#include "core/office/office.hpp"

#include "core/base/text.hpp"
#include "core/engine/turn/office_tools.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/util/json_pieces.hpp"
#include "core/util/own_names.hpp"

#include <fmt/format.h>

#include <array>

namespace qlm::office {

namespace {

constexpr std::size_t SHORT_ERROR_BYTES = 160;
constexpr char MODEL_SILENT[] = "My model is not answering right now.";
// Kept in lower case, since short_error looks for them in the lowered line. They match inside
// words too, so "http" also finds "https".
constexpr std::array<std::string_view, 8> TECHNICAL
    = {"{", "http", "url", "error sending", "connection", "status", "jinja", "::"};
constexpr std::string_view FENCE = "```";
constexpr std::string_view BLOCK_OPENING = "```office";

// The lines of a text split at "\n", each without the "\r" before it.
std::vector<std::string_view> lines_of(std::string_view text)
{
    // Never empty: "" gives one empty line, and short_error relies on that when it takes the
    // front. The views point into the caller's text.
    std::vector<std::string_view> lines;
    while (true) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // Only a "\r" before a "\n" goes: "a\r\nb\r" gives "a" and "b\r".
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            return lines;
        text.remove_prefix(end + 1);
    }
}

void erase_all(std::string& text, std::string_view piece)
{
    // The search resumes where the piece was removed, so neighbours go as well: "****" loses both
    // its "**".
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
        text.erase(at, piece.size());
}

// Every run of white space one blank, none at either end.
std::string collapse_space(std::string_view text)
{
    // White space is only remembered, and its one blank is written when a visible character
    // follows. That drops it at the end, and the check for an empty result drops it at the start.
    std::string out;
    bool blank = false;
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = text::decode_at(text, at);
        auto size = decoded.length;
        if (text::is_white_space(decoded.scalar))
            blank = true;
        else {
            if (blank && !out.empty())
                out += ' ';
            blank = false;
            out.append(text.substr(at, size));
        }
        at += size;
    }
    return out;
}

// A line without its list and heading marks, numbered items' numbers and emphasis.
std::string plain_line(std::string_view line)
{
    // "## 12. **Milk**" becomes "12. **Milk**", then "**Milk**", then "Milk". The dot must be
    // among the first four bytes, so "2024. Then" keeps its number. A line of marks alone, such as
    // "---", becomes empty.
    auto marks = line.find_first_not_of("#*+->");
    line = text::trim(line.substr(marks == std::string_view::npos ? line.size() : marks));
    if (!line.empty() && line.front() >= '0' && line.front() <= '9')
        if (auto dot = line.find(". "); dot != std::string_view::npos && dot < 4)
            line.remove_prefix(dot + 2);
    std::string out(line);
    for (std::string_view piece : {"**", "__", "`", "*"})
        erase_all(out, piece);
    return out;
}

} // namespace

std::string office_name(std::string_view text)
{
    // "R2-D2!" gives "r2d2". Letters outside ASCII drop out, so the result can be empty, and two
    // different texts can give the same name.
    std::string name;
    for (char c : text::to_lower(text))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            name += c;
    return name;
}

bool address_is_local(std::string_view address)
{
    auto host = http::url_host(address);
    // Saying no for an unreadable address is the stricter answer: the line then checks that the
    // office demands its key before sending it.
    if (!host)
        return false;
    return *host == "localhost" || util::is_loopback_address(*host);
}

std::string short_error(std::string_view error)
{
    // A line of exactly 160 bytes still passes. An empty error gives an empty text, not the
    // sentence about the model.
    auto line = text::trim(lines_of(error).front());
    auto lower = text::to_lower(line);
    bool technical = std::ranges::any_of(
        TECHNICAL, [&](std::string_view mark) { return lower.find(mark) != std::string::npos; });
    if (line.size() > SHORT_ERROR_BYTES || technical)
        return MODEL_SILENT;
    return std::string(line);
}

std::string describe_ask(json::Value const& ask)
{
    // Missing and empty members are treated alike. The text "Hi" from "Ada" in "the kitchen" with
    // nobody present gives "Hi", then on a new line "(Ada is in the kitchen; nobody else is
    // near.)".
    auto said = text::trim(ask["text"].as_string().value_or(""));
    auto from = ask["from"].as_string();
    std::string speaker = from && !from->empty() ? text::upper_first(*from) : "The owner";
    auto where = ask["where"].as_string();
    auto place = where && !where->empty() ? fmt::format("{} is in {}", speaker, *where)
                                          : fmt::format("{} is in the office", speaker);
    auto present = capitalized_texts(ask["present"]);
    auto others = present.empty() ? std::string("nobody else is near")
                                  : fmt::format("near: {}", fmt::join(present, ", "));
    return fmt::format("{}\n({}; {}.)", said, place, others);
}

std::string spoken_text(std::string_view reply)
{
    std::vector<std::string> kept;
    bool in_code = false;
    for (auto line : lines_of(reply)) {
        line = text::trim(line);
        if (line.starts_with(FENCE)) {
            // Each fence line switches between speech and code, so a fence left open silences the
            // rest of the reply.
            in_code = !in_code;
            continue;
        }
        if (in_code || line.empty())
            continue;
        kept.push_back(plain_line(line));
    }
    // A line of marks alone leaves an empty piece and thus two blanks in the join, which become
    // one here.
    return collapse_space(fmt::format("{}", fmt::join(kept, " ")));
}

SplitReply split_office_blocks(std::string_view text)
{
    SplitReply split;
    while (true) {
        auto opening = text.find(BLOCK_OPENING);
        if (opening == std::string_view::npos) {
            split.text.append(text);
            return split;
        }
        split.text.append(text.substr(0, opening));
        text.remove_prefix(opening + BLOCK_OPENING.size());
        auto closing = text.find(FENCE);
        auto content = text.substr(0, closing);
        // Each command has to stand whole on one line. Whatever does not parse to an object is
        // dropped without a message, including the empty rest of the opening line.
        for (auto line : lines_of(content)) {
            auto value = json::parse(text::trim(line));
            if (value && value->as_object())
                split.commands.push_back(std::move(*value));
        }
        // A block without an end has taken all the remaining text as its content, so nothing is
        // left to speak.
        if (closing == std::string_view::npos)
            return split;
        text.remove_prefix(closing + FENCE.size());
    }
}

std::vector<json::Value> checked_block_commands(
    std::vector<json::Value> commands, std::vector<std::filesystem::path> const& places)
{
    std::vector<json::Value> checked;
    for (auto& command : commands) {
        auto const* members = command.as_object();
        if (members == nullptr || !members->contains("file")) {
            checked.push_back(std::move(command));
            continue;
        }
        auto file = resolve_office_file(command["file"].as_string().value_or(""), places);
        if (!file)
            continue;
        // A copy, because members points into command and the calls below still read command as it
        // was written. Page and screen are replaced only when present, never added.
        json::Object fixed = *members;
        fixed.insert_or_assign("file", *file);
        if (members->contains("page"))
            fixed.insert_or_assign("page", office_page(command));
        if (members->contains("screen"))
            fixed.insert_or_assign("screen", screen_target(command));
        checked.emplace_back(std::move(fixed));
    }
    return checked;
}

} // namespace qlm::office
