// How full a chat's context is, and its compaction on the person's request. Both work on this
// computer's copy of the chat.
#include "server/routes/sessions.hpp"

#include "core/agents/agents.hpp"
#include "core/codec/codec.hpp"
#include "core/compact/compact.hpp"
#include "server/api/answer.hpp"

#include <algorithm>

namespace qlm::api {

namespace {

// What the chat's agent adds to every request besides its prompt parts: tool definitions and the
// rest of the system prompt.
constexpr std::uint64_t PROMPT_OVERHEAD_TOKENS = 1'500;

// The summary's id with two facts from its data. Data that is absent or of another type does not
// fail the answer: folded then stays 0 and made stays empty.
json::Value summary_json(store::StoreMessage const& summary)
{
    std::uint64_t folded = 0;
    std::string made;
    if (summary.data) {
        if (auto const* value = summary.data->find("folded"))
            folded = value->as_u64().value_or(0);
        if (auto const* value = summary.data->find("made"); value && value->is_string())
            made = std::string(*value->as_string());
    }
    return json::Object {{"id", summary.id}, {"folded", folded}, {"made", made}};
}

} // namespace

// Estimates the tokens the next request would carry: the messages the summary does not cover, plus
// the agent's prompt. A chat that cannot be read is refused, but unreadable messages count as an
// empty list.
Response get_sessions_context(SharedEngine const& engine, Request& request)
{
    auto const chat = store::get_session(engine->store, chat_id_of(request));
    if (!chat || !*chat)
        return error_response(400, "That chat was not found.");
    auto const messages
        = store::list_messages(engine->store, (*chat)->id).value_or(std::vector<store::StoreMessage> {});
    auto const coverage = compact::summary_covers(messages);
    // A view into messages, not a copy. With 40 messages of which 30 are covered, the last 10 are
    // live; the limit matters because a subspan starting past the end is undefined.
    auto const live = std::span(messages).subspan(std::min(coverage.covered, messages.size()));
    std::uint64_t used = compact::estimate_tokens(live);
    if (auto agent = agents::load_spec(engine->paths, (*chat)->agent)) {
        // Four units of prompt size count as one token: a size of 8,000 adds 2,000 + 1,500 =
        // 3,500. An agent that cannot be loaded adds nothing, not even the overhead.
        auto const parts = engine::agent_prompt_parts(*engine, *agent, **chat, {});
        used += parts.size() / 4 + PROMPT_OVERHEAD_TOKENS;
    }
    std::uint64_t const compact_at = engine->config.read()->compact_at.value_or(compact::DEFAULT_COMPACT_AT);
    return json_response(json::Object {
        {"used", used},
        {"limit", engine::context_window(*engine, (*chat)->model.provider, (*chat)->model.model)},
        {"messages", messages.size()},
        {"live", live.size()},
        {"summary", coverage.summary ? summary_json(*coverage.summary) : json::Value()},
        {"compact_at", compact_at},
    });
}

Response post_sessions_compact(SharedEngine const& engine, Request& request)
{
    auto const summary = QLM_API_TRY(compact::compact_chat(*engine, chat_id_of(request), true));
    // Compaction can succeed without making a summary; that is told to the person as a refusal,
    // not as ok.
    if (!summary)
        return error_response(400, compact::TOO_SHORT_TEXT);
    return json_response(json::Object {{"ok", true}, {"message", codec::to_value(*summary)}});
}

} // namespace qlm::api
