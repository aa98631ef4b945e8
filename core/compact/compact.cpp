/*
 * Decides when a chat's history has grown too large for the turn model, and has a model fold the
 * older part into a stored summary. At a turn start check_history loads the live history,
 * reaches_compact_at measures it, and compact_for_turn runs compact_chat and loads the history
 * again. compact_chat splits the live messages into an older part to fold and a newest part to
 * keep, sends the older part as one transcript, and appends the reply to the store.
 */
#include "core/compact/compact.hpp"

#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/engine/engine.hpp"
#include "core/providers/registry.hpp"
#include "core/util/warnings.hpp"

#include <algorithm>

namespace qlm::compact {

namespace {

// The sum of the two limits below: with fewer than six live messages, keeping four can't leave two
// to fold.
constexpr std::size_t MIN_LIVE = 6;
constexpr std::size_t KEEP_LIVE = 4;
constexpr std::size_t MIN_FOLD = 2;
constexpr std::size_t CONTENT_CHARS = 6000;
constexpr std::uint32_t SUMMARY_MAX_TOKENS = 2048;

std::string_view role_label(records::Role role)
{
    switch (role) {
    case records::Role::system: return "Note";
    case records::Role::user: return "Person";
    case records::Role::assistant: return "Agent";
    case records::Role::tool: return "Tool result";
    }
    return "Note";
}

// In tokens. A manual run gets 0, so it folds as much as the four-message minimum allows;
// otherwise a window of 200000 gives 50000, and an unknown window (0) gives 4000.
std::uint64_t keep_budget(bool manual, std::uint64_t window)
{
    if (manual)
        return 0;
    return window == 0 ? 4000 : window / 4;
}

// In characters: a window of 8000 is raised to 20000, 100000 gives 200000, and 200000 is held at
// 300000.
std::size_t transcript_cap(std::uint64_t window)
{
    if (window == 0)
        return 120000;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(2 * window, 20000, 300000));
}

// How many of the newest messages stay live: at least four, then while their running total of
// tokens stays within the budget.
std::size_t kept_live(std::vector<StoreMessage const*> const& messages, std::uint64_t budget)
{
    std::uint64_t total = 0;
    std::size_t kept = 0;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        total += message_bytes(**it) / 4;
        // The total already includes the message being tested. With a budget of 8000 and messages
        // of 1000 tokens, eight are kept, as the ninth would make 9000.
        if (kept >= KEEP_LIVE && total > budget)
            break;
        ++kept;
    }
    return kept;
}

std::string transcript_of(std::span<StoreMessage const* const> folded, std::uint64_t window)
{
    std::string transcript;
    for (auto const* message : folded) {
        transcript += role_label(message->role);
        transcript += ": ";
        transcript += text::first_chars(message->content, CONTENT_CHARS);
        transcript += "\n\n";
    }
    // Cutting from the front drops the oldest text first when the transcript is over the cap,
    // possibly in the middle of a message.
    return std::string(text::last_chars(transcript, transcript_cap(window)));
}

// The chat's own model, unless the answering agent may not use it.
Result<ModelRef> summary_model(
    engine::Engine const& engine, records::StoreSession const& chat, std::optional<TurnModel> const& turn)
{
    auto const& answering = turn ? turn->agent : chat.agent;
    // An agent that no longer exists has no rules to keep.
    auto entry = agents::load_spec(engine.paths, answering);
    if (!entry)
        return chat.model;
    auto allowed = engine::check_agent_model(engine, *entry, chat.model);
    if (allowed)
        return chat.model;
    if (!turn)
        return std::unexpected(std::move(allowed).error());
    return turn->model;
}

// Joins the text pieces until the stream ends, passing over other kinds of event. An error event
// discards the text gathered so far, so a partial reply is never taken for a summary.
Result<std::string> read_summary(providers::ReplyStream& stream)
{
    std::string reply;
    while (auto event = stream.next()) {
        if (auto const* piece = std::get_if<records::TextEvent>(&*event))
            reply += piece->text;
        else if (auto const* error = std::get_if<records::ErrorEvent>(&*event))
            return fail(error->message);
    }
    return reply;
}

} // namespace

Result<std::optional<StoreMessage>> compact_chat(
    engine::Engine const& engine, std::string_view chat_id, bool manual, std::optional<TurnModel> const& turn)
{
    auto chat = QLM_TRY(store::get_session(engine.store, chat_id));
    if (!chat)
        return fail("That chat was not found.", ErrorKind::NotFound);
    // What the newest summary does not cover, kept with a chat in use: a long chat's older
    // messages are not read again to be passed over.
    auto history = QLM_TRY(store::live_history(engine.store, chat_id));
    // These point into history->messages, so history has to outlive live and folded.
    auto live = non_summary_messages(history->messages);
    if (live.size() < MIN_LIVE)
        return std::nullopt;

    auto writer = QLM_TRY(summary_model(engine, *chat, turn));
    auto window = engine::context_window(engine, writer.provider, writer.model);
    // Can't wrap below zero, since kept_live counts at most live.size(). Twelve live messages with
    // eight kept give a fold of 4.
    auto fold = live.size() - kept_live(live, keep_budget(manual, window));
    if (fold < MIN_FOLD)
        return std::nullopt;
    auto folded = std::span<StoreMessage const* const>(live).first(fold);

    auto provider = providers::find(*engine::registry(engine), writer.provider);
    if (!provider)
        return fail(providers::not_enabled_error(writer.provider));

    // The folded messages begin after what the earlier summary covers, so its text goes in too;
    // without it the new summary would lose that older part.
    std::string request_text;
    if (history->summary)
        request_text = "An earlier summary of this conversation, to be folded into the new one:\n\n"
            + history->summary->content + "\n\n";
    request_text += "Conversation to summarise:\n\n" + transcript_of(folded, window);

    chat::ChatRequest request;
    request.model = writer.model;
    request.system = SUMMARY_SYSTEM_PROMPT;
    request.messages.push_back(
        {.content = {chat::TextPart {.text = std::move(request_text)}}, .role = records::Role::user});
    request.max_tokens = SUMMARY_MAX_TOKENS;
    auto stream = QLM_TRY(provider->chat(std::move(request)));
    auto reply = QLM_TRY(read_summary(*stream));
    auto summary = text::trim(reply);
    // Storing an empty summary would mark the folded messages as covered with nothing to stand for
    // them.
    if (summary.empty())
        return fail("The model returned no summary.");

    // "covers" names the newest folded message, the point up to which the summary stands for the
    // chat. "folded" counts this round's messages, not those behind an earlier summary.
    json::Object data {{"covers", folded.back()->id}, {"folded", static_cast<std::uint64_t>(fold)},
        {"made", time::now_rfc3339()}, {"model", writer.provider + "/" + writer.model}};
    return QLM_TRY(store::append_summary(engine.store, chat_id, summary, json::Value(std::move(data))));
}

bool reaches_compact_at(engine::Engine const& engine, store::LiveHistory const& live,
    ModelRef const& turn_model, std::string_view text, std::size_t prompt_bytes)
{
    auto compact_at = engine.config.read()->compact_at.value_or(DEFAULT_COMPACT_AT);
    std::uint64_t window = engine::context_window(engine, turn_model.provider, turn_model.model);
    // Multiplying by 100 compares percentages without a rounding division. With a window of 8000
    // and compact_at 80 the limit is 640000: a text of 400 bytes, a prompt of 4000 and a history
    // of 21200 give 100 * (100 + 1000 + 5300), which just reaches it.
    std::uint64_t needed = 100 * (text.size() / 4 + prompt_bytes / 4 + live_bytes(live) / 4);
    // Without the window test, an unknown window of 0 would make the comparison true for every
    // turn.
    return compact_at != 0 && window != 0 && needed >= window * compact_at;
}

Result<std::shared_ptr<store::LiveHistory const>> compact_for_turn(engine::Engine const& engine,
    std::string_view chat_id, agents::AgentEntry const& agent, ModelRef const& turn_model)
{
    auto compacted = compact_chat(engine, chat_id, false, TurnModel {.agent = agent.slug, .model = turn_model});
    if (!compacted)
        util::warn_compaction_failed(chat_id, compacted.error());
    // Loaded again because the caller's history was taken before the new summary was appended.
    return store::live_history(engine.store, chat_id);
}

History turn_history(std::shared_ptr<store::LiveHistory const> live)
{
    // The span views messages owned by live, so the shared pointer is stored beside it to keep
    // them alive. It is copied, not moved, as live is still read below.
    History history {.live = live, .messages = live->messages, .summary = std::nullopt};
    if (live->summary)
        history.summary = live->summary->content;
    return history;
}

Result<History> check_history(engine::Engine const& engine, records::StoreSession const& chat,
    agents::AgentEntry const& agent, ModelRef const& turn_model, std::string_view text,
    std::size_t prompt_bytes)
{
    auto live = QLM_TRY(store::live_history(engine.store, chat.id));
    if (reaches_compact_at(engine, *live, turn_model, text, prompt_bytes))
        live = QLM_TRY(compact_for_turn(engine, chat.id, agent, turn_model));
    return turn_history(std::move(live));
}

} // namespace qlm::compact
