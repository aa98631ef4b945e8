/*
 * Lets an agent store facts and look back into chats, its own or those of agents it has authority
 * over. run_memory_tool dispatches each call; search_chats and read_chat both ask agent_authority
 * whose chats may be read and open the store through open_reader. Both show only messages that
 * pass is_spoken. search_chats finds chat ids by words, and read_chat takes such an id and prints
 * the conversation up to a limit.
 */
#include "core/builtins/builtins.hpp"
#include "core/builtins/detail.hpp"

#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/store/store.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace qlm::builtins {

namespace {

constexpr std::int64_t DEFAULT_DAYS = 30;
constexpr std::int64_t MIN_DAYS = 1;
constexpr std::int64_t MAX_DAYS = 3650;
constexpr std::size_t LINES_PER_CHAT = 6;
constexpr std::size_t CHATS_PER_ANSWER = 12;
constexpr std::size_t LINE_CUT = 300;
constexpr std::uint64_t DEFAULT_MEMORY_CHARS = 40'000;
constexpr std::uint64_t MIN_MAX_CHARS = 2'000;
constexpr std::uint64_t MAX_MAX_CHARS = 200'000;

// Bytes outside A to Z must match exactly, so "Bob" equals "BOB" but "É" and "é" differ.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

config::DataPaths paths_of(BuiltinContext const& context)
{
    return {context.account_dir, context.data_root};
}

// Only the words of the person and the agent count; tool calls, results, summaries and system
// messages are never shown.
bool is_spoken(records::StoreMessage const& message)
{
    return message.kind == "text"
        && (message.role == records::Role::user || message.role == records::Role::assistant);
}

std::string_view speaker(records::StoreMessage const& message, Authority const& agent)
{
    // Any role other than user gets the agent's name, so callers must filter with is_spoken first.
    return message.role == records::Role::user ? std::string_view("person") : std::string_view(agent.name);
}

std::string local_date(time::TimePoint when)
{
    // Relies on the formatted time starting with a date of ten characters.
    return time::format_minutes(when, time::Zone::Local).substr(0, 10);
}

// The text up to the next line feed; `rest` moves past it. None once the text is used up.
std::optional<std::string_view> next_line(std::string_view& rest)
{
    // A null data pointer marks the end, not an empty view: "a\n" gives "a", then an empty line,
    // then none. After the last line `rest` becomes a default view, whose pointer is null.
    if (rest.data() == nullptr)
        return std::nullopt;
    auto feed = rest.find('\n');
    auto line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    return line;
}

bool holds_every(std::string_view text, std::vector<std::string> const& words)
{
    // True for an empty word list, which is why search_chats refuses a query without words. Words
    // are found as substrings, so "art" matches "start", and the text must be lower-cased
    // beforehand, as the words are.
    return std::ranges::all_of(words, [&](std::string const& word) { return text.contains(word); });
}

Result<store::Store> open_reader(BuiltinContext const& context)
{
    return store::open_reader(config::database_path(paths_of(context)));
}

// The listed lines of one chat, at most six, in message order.
Result<std::vector<std::string>> matching_lines(store::Store const& reader, records::StoreSession const& chat,
    std::vector<std::string> const& words, Authority const& agent)
{
    std::vector<std::string> listed;
    auto messages = QLM_TRY(store::list_messages(reader, chat.id));
    for (auto const& message : messages) {
        if (!is_spoken(message))
            continue;
        auto lowered = text::to_lower(message.content);
        // No line can hold every word when the whole message does not.
        if (!holds_every(lowered, words))
            continue;
        // Lower-casing moves no line feed, so the lines of both texts pair up.
        std::string_view rest = message.content;
        std::string_view lowered_rest = lowered;
        while (auto line = next_line(rest)) {
            // Both views must advance once per turn, before the word test can skip the line, or
            // the lines after it would no longer pair up.
            auto lowered_line = next_line(lowered_rest).value_or("");
            if (!holds_every(lowered_line, words))
                continue;
            listed.push_back(fmt::format("  {} ({}): {}", speaker(message, agent),
                time::format_minutes(message.created_at, time::Zone::Local),
                text::first_chars(text::trim(*line), LINE_CUT)));
            // The limit covers the whole chat, not one message, so later messages are not looked
            // at once it is reached.
            if (listed.size() == LINES_PER_CHAT)
                return listed;
        }
    }
    return listed;
}

Result<std::string> search_chats(
    BuiltinContext const& context, agents::AgentEntry const& caller, json::Value const& input)
{
    // Authority comes first: a target the caller may not look into ends the call before the store
    // is opened.
    auto target = QLM_TRY(agent_authority(context, caller, arg_text(input, "agent")));
    auto query_text = arg_text(input, "query");
    auto query = text::trim(query_text);
    auto words = util::words(text::to_lower(query));
    if (words.empty())
        return fail("Say what to look for.", ErrorKind::InvalidInput);
    auto days = input["days"].as_i64().value_or(DEFAULT_DAYS);
    // The clamp turns 0 into 1 and 5,000 into 3,650, so the product cannot overflow and the start
    // of the window always lies in the past.
    auto since = time::now() - std::chrono::seconds(std::clamp(days, MIN_DAYS, MAX_DAYS) * 86'400);

    auto reader = QLM_TRY(open_reader(context));
    auto chats = QLM_TRY(store::list_sessions(reader, target.slug));
    std::vector<std::string> blocks;
    for (auto const& chat : chats) {
        if (chat.updated_at < since)
            continue;
        auto lines = QLM_TRY(matching_lines(reader, chat, words, target));
        // Words spread over several lines do not count as a match, but a title that holds them all
        // lists the chat without any lines.
        if (lines.empty() && !holds_every(text::to_lower(chat.title), words))
            continue;
        auto block = fmt::format(
            "Chat '{}' (id {}, last active {})", chat.title, chat.id, local_date(chat.updated_at));
        if (!lines.empty())
            block += fmt::format(":\n{}", fmt::join(lines, "\n"));
        blocks.push_back(std::move(block));
        // Once twelve blocks are ready no further chat is read; which chats come first is up to
        // the order of list_sessions.
        if (blocks.size() == CHATS_PER_ANSWER)
            break;
    }
    if (blocks.empty())
        return fmt::format(
            "Nothing in {}'s chats of the last {} days matches '{}'.", target.name, days, query);
    return fmt::format("{} matching chat{} of {}:\n{}\n\nUse read_chat with an id for the whole chat.",
        blocks.size(), blocks.size() == 1 ? "" : "s", target.name, fmt::join(blocks, "\n\n"));
}

Result<std::string> read_chat(
    BuiltinContext const& context, agents::AgentEntry const& caller, json::Value const& input)
{
    auto id_text = arg_text(input, "id");
    auto reader = QLM_TRY(open_reader(context));
    auto found = QLM_TRY(store::get_session(reader, text::trim(id_text)));
    if (!found)
        return fail("There is no chat with that id.", ErrorKind::NotFound);
    auto const& chat = *found;
    // The chat's stored agent goes in where search_chats passes the requested name, so reading
    // follows the same rule as searching: the caller's own chats, or those of an agent in its
    // directs.
    auto owner = QLM_TRY(agent_authority(context, caller, chat.agent));
    // An empty owner, or one that names some agent only by its name, is not that agent's chat.
    if (owner.slug != chat.agent)
        return fail("That chat belongs to another agent.", ErrorKind::Permission);

    auto text = fmt::format("Chat '{}' with {} (last active {}):\n", chat.title, owner.name,
        time::format_minutes(chat.updated_at, time::Zone::Local));
    for (auto const& message : QLM_TRY(store::list_messages(reader, chat.id)))
        if (is_spoken(message))
            text += fmt::format("[{} {}] {}\n", time::format_minutes(message.created_at, time::Zone::Local),
                speaker(message, owner), text::trim(message.content));
    // A max_chars of 500 becomes 2,000 and 1,000,000 becomes 200,000. The limit counts characters
    // of the whole text, heading included; the notice about the cut comes on top of it.
    auto limit
        = std::clamp(arg_whole(input, "max_chars", DEFAULT_MEMORY_CHARS), MIN_MAX_CHARS, MAX_MAX_CHARS);
    if (text::char_count(text) > limit)
        return fmt::format("{}\n\u2026[the rest is cut off]", text::first_chars(text, limit));
    return text;
}

} // namespace

Result<Authority> agent_authority(
    BuiltinContext const& context, agents::AgentEntry const& caller, std::string_view name)
{
    auto wanted = text::trim(name);
    // An empty name, or the caller's own name or slug, means the caller itself and needs neither a
    // listing nor authority.
    if (wanted.empty() || same_ignoring_ascii_case(wanted, caller.spec.name) || wanted == caller.slug)
        return Authority {caller.slug, caller.spec.name};
    // An account whose agents cannot be listed has none to look into.
    auto agents = agents::list_agents(paths_of(context)).value_or(std::vector<agents::AgentEntry> {});
    // The first entry that matches by name or by slug wins; names ignore ASCII case, slugs do not.
    auto named = std::ranges::find_if(agents, [&](agents::AgentEntry const& agent) {
        return same_ignoring_ascii_case(wanted, agent.spec.name) || wanted == agent.slug;
    });
    if (named == agents.end())
        return failf(ErrorKind::NotFound, "There is no agent called '{}'.", wanted);
    // Authority is held by slug, so a match by name is still checked through the slug of the agent
    // found.
    if (std::ranges::find(caller.spec.directs, named->slug) == caller.spec.directs.end())
        return failf(ErrorKind::Permission,
            "I can only look into the chats of agents I have authority over, and {} is not one of them. "
            "Authority is given under Settings \u203a Agents \u203a Edit {} \u203a Authority.",
            named->spec.name, caller.spec.name);
    return Authority {named->slug, named->spec.name};
}

Result<Output> run_memory_tool(
    BuiltinContext const& context, agents::AgentEntry const& agent, MemoryTool tool, json::Value const& input)
{
    switch (tool) {
    case MemoryTool::remember:
        // The "- " is put in front here for the agent's own memory, while the team's fact is
        // passed on as given. A failure returns through QLM_TRY, so "saved" is reported only after
        // success.
        QLM_TRY(agents::remember(agent, "- " + arg_text(input, "fact")));
        return Output {"saved to your memory", std::nullopt};
    case MemoryTool::remember_team:
        QLM_TRY(agents::remember_team(paths_of(context), agent, arg_text(input, "fact")));
        return Output {"saved to team memory", std::nullopt};
    case MemoryTool::search_chats: return Output {QLM_TRY(search_chats(context, agent, input)), std::nullopt};
    case MemoryTool::read_chat: return Output {QLM_TRY(read_chat(context, agent, input)), std::nullopt};
    }
    // A new MemoryTool value needs a case above, because reaching this line is undefined
    // behaviour.
    std::unreachable();
}

} // namespace qlm::builtins
