/*
 * Turns a stored chat into a skill file within one request. The handler checks the name, chat,
 * agent and provider first, so a request that fails there never asks a model. The messages are
 * then flattened into a bounded transcript, the chat's own model streams its reply, and that reply
 * is cleaned and given front matter where it has none. The file is written once the stream has
 * ended without an error; the agent's grant and the reload follow the write.
 */
#include "server/routes/chat_skill.hpp"

#include "core/agents/agents.hpp"
#include "core/base/text.hpp"
#include "core/providers/provider.hpp"
#include "core/providers/registry.hpp"
#include "core/skills/skills.hpp"
#include "core/store/store.hpp"
#include "core/util/text_pieces.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/chat.hpp"
#include "server/routes/sessions.hpp"

#include <fmt/format.h>

namespace qlm::api {

namespace {

// Applied to each message alone, so one huge tool result cannot push the rest of the chat out of
// the transcript.
constexpr std::size_t MESSAGE_CHARS = 4'000;
constexpr std::size_t TRANSCRIPT_CHARS = 60'000;
constexpr std::uint32_t SKILL_MAX_TOKENS = 4'096;
constexpr std::string_view FENCE = "```";

constexpr char SKILL_SYSTEM_PROMPT[]
    = "You write SKILL.md files: reusable procedures an AI agent loads before doing a task of that kind. "
      "Output ONLY the file, starting with a YAML front matter block containing `name` and `description` "
      "(one line, when to use it), then Markdown with: Purpose, When to use, Inputs to ask the user for "
      "(the variables), Steps (numbered, concrete, with the exact tools, commands, file paths and formats "
      "that worked), Checks (how to verify the result), Pitfalls (what went wrong in the transcript and how "
      "it was fixed). Write it generically so it works next time with different inputs; do not include this "
      "conversation's private values, keys or personal details.";

std::string_view role_label(records::Role role)
{
    switch (role) {
    case records::Role::system: return "SYSTEM";
    case records::Role::user: return "USER";
    case records::Role::assistant: return "AGENT";
    case records::Role::tool: return "TOOL";
    }
    return "TOOL";
}

std::string transcript_of(std::vector<records::StoreMessage> const& messages)
{
    std::string text;
    for (auto const& message : messages)
        text += fmt::format(
            "[{}] {}\n\n", role_label(message.role), text::first_chars(message.content, MESSAGE_CHARS));
    // Keeps the end of the chat and drops its start. Twenty user messages of 5,000 characters
    // become 4,009 each with label and blank line, 80,180 in all; the last 60,000 hold fourteen
    // whole messages and the tail of the one before, its label cut off.
    return std::string(text::last_chars(text, TRANSCRIPT_CHARS));
}

void strip_leading(std::string_view& text, std::string_view mark)
{
    // `mark` must not be empty: every text starts with an empty mark, so the loop would never end.
    while (text.starts_with(mark))
        text.remove_prefix(mark.size());
}

} // namespace

std::string clean_skill_text(std::string_view reply)
{
    auto text = text::trim(reply);
    // The tagged fences go before the bare one; with the bare one first, the word markdown would
    // stay as the reply's first text.
    strip_leading(text, "```markdown");
    strip_leading(text, "```md");
    strip_leading(text, FENCE);
    while (text.ends_with(FENCE))
        text.remove_suffix(FENCE.size());
    // The second trim removes the line break left after an opening fence; with it in place, the
    // caller's test for a leading --- would fail.
    return std::string(text::trim(text));
}

Response post_sessions_skill(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SkillFromChat>(request));
    auto const name = util::slugify(body.name);
    if (name.empty())
        return error_response(400, "skill name is empty");
    auto const chat = QLM_API_TRY(store::get_session(engine->store, chat_id_of(request)));
    if (!chat)
        return error_response(400, "no such chat");
    auto const agent = QLM_API_TRY(agents::load_spec(engine->paths, chat->agent));
    auto const messages = QLM_API_TRY(store::list_messages(engine->store, chat->id));

    auto const provider = providers::find(*engine::registry(*engine), chat->model.provider);
    if (!provider)
        return error_response(providers::not_enabled_error(chat->model.provider));
    auto const notes = body.notes
        ? fmt::format("Owner's notes on what the skill should cover: {}\n", *body.notes)
        : std::string();
    chat::ChatRequest model_request;
    model_request.model = chat->model.model;
    model_request.system = SKILL_SYSTEM_PROMPT;
    model_request.messages.push_back({.content
        = {chat::TextPart {.text = fmt::format("Skill name: {}\n{}\nHere is the chat to distil:\n\n{}", name,
                               notes, transcript_of(messages))}},
        .role = records::Role::user});
    model_request.max_tokens = SKILL_MAX_TOKENS;
    auto stream = QLM_API_TRY(provider->chat(std::move(model_request)));
    std::string reply;
    // Text pieces are joined in order and other kinds of event are passed over. An error event
    // ends the request, dropping the partial reply before any file is written.
    while (auto event = stream->next()) {
        if (auto const* piece = std::get_if<records::TextEvent>(&*event))
            reply += piece->text;
        else if (auto const* failure = std::get_if<records::ErrorEvent>(&*event))
            return error_response(400, failure->message);
    }

    auto skill = clean_skill_text(reply);
    if (!skill.starts_with("---")) {
        // A reply that opens with a heading, for example, gets its front matter here, with the
        // slug as name.
        skill = fmt::format("---\nname: {}\ndescription: Procedure distilled from a chat with {}.\n---\n\n{}",
            name, agent.spec.name, skill);
    }
    // Written under the skills' lock (shared) or the agent's (its own), as every other writer of
    // the file is; an agent deleted while the model wrote gets no folder back.
    auto const file
        = QLM_API_TRY(body.shared ? skills::write_shared_skill_file(engine->paths.account_dir, name, skill)
                                  : skills::write_agent_skill_file(agent, name, skill));

    if (!body.shared) {
        // The grant goes into agent.toml as it is now: a copy read before the model wrote would
        // undo a change made to the agent in the meantime.
        // The skill is written; a grant that cannot be saved is given again in the agent's editor.
        (void)agents::update_spec(engine->paths, agent.slug, [&](config::AgentSpec& spec) {
            // Distilling again under the same name must not add a second entry for the skill.
            if (skills::agent_has_skill(spec.tools, name))
                return false;
            spec.tools.push_back("skill:" + name);
            return true;
        });
    }
    // The skill is written either way; a failed reload lists it at the next one.
    (void)engine::reload_config(*engine);
    // A path may hold bytes that are not valid UTF-8, which JSON text cannot carry.
    return json_response(json::Object {
        {"ok", true}, {"name", name}, {"path", text::to_valid_utf8(file.native())}, {"text", skill}});
}

} // namespace qlm::api
