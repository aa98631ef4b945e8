/*
 * Decides what a chat turn gives the model: a tool list and the system prompt that goes with it.
 * The chat's marks and the agent's skills go into turn_tools, which joins the listed tools with
 * the turn's own, narrows them for an office chat and empties them for a model that takes none.
 * The resulting TurnTools goes to system_prompt, which picks its sections by those flags and
 * tools, so the prompt has to be built after the tool list.
 */
#include "core/engine/turn/prompt.hpp"

#include "core/engine/engine.hpp"
#include "core/engine/turn/helpers.hpp"
#include "core/engine/turn/office_tools.hpp"
#include "core/engine/turn/services.hpp"
#include "core/engine/turn/turn_tool.hpp"
#include "core/tools/tools.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qlm::engine {

namespace {

// Like the other sections, it starts with a blank line so that it can be appended straight to
// whatever the prompt already holds.
constexpr char OFFICE_SECTION[]
    = "\n\n# You are answering in the RO Zezozo\nSomeone is talking to you in person inside the 3D RO "
      "Zezozo, and "
      "your reply is spoken aloud there.\n- Answer in plain spoken sentences: short and natural. No "
      "markdown, no "
      "lists, no headings, no links, no code, no emoji.\n- The line in brackets after their words says who "
      "is "
      "speaking, where they are standing and who is near.\n- To hand them a document, play a video, or put a "
      "document or the desktop on a screen, call the office tools (office hand, play, show_file, "
      "show_desktop, "
      "stop). Paths are inside the office's files folder; find the file with your file tools first. Then say "
      "one "
      "short sentence about it. Never say you handed or showed something without calling the tool.\n- "
      "Screens are "
      "the projector in the main office and the theater screen.\n- If something will take longer than about "
      "two "
      "minutes, say so in a sentence; the office stops waiting after two and a half minutes.";

// The tool's name is spelled out in the text, as it is in the interview text below, so renaming
// the tool means changing both.
constexpr char QUESTIONS_SECTION[]
    = "\n\n# Questions\nWhen you truly need the person to choose between a few options before you can go on, "
      "ask "
      "with builtin__ask__choices instead of writing the options out. Otherwise just answer.";

constexpr char INTERVIEW_WITH_TOOLS[] = "\n\n# Interview mode is on\nThe person switched on interview mode "
                                        "for this chat. Ask what you need with "
                                        "builtin__ask__choices instead of writing questions out: one card "
                                        "per turn, usually one question (at most "
                                        "three closely related ones), two to four choices each, your "
                                        "recommended choice first. Say in one short line "
                                        "why you are asking, if it is not obvious, then call the tool and "
                                        "stop. When you have what you need, call "
                                        "builtin__ask__done and carry on with the work.";

// Used when the turn's tool list is empty: the choices are written out in the reply, and no tool
// is named.
constexpr char INTERVIEW_WITHOUT_TOOLS[]
    = "\n\n# Interview mode is on\nThe person switched on interview mode for this chat. Ask one question at "
      "a time "
      "as a short numbered list of two to four choices, your recommended choice first; they answer with a "
      "number or "
      "their own words. When you have what you need, say the interview is done and carry on.";

// Ends without a full stop because a list of abilities may follow; TOOLS_CLOSING begins with the
// stop.
constexpr char TOOLS_OPENING[]
    = "\n\n# Your tools\nYou have working tools and should call them whenever a request "
      "needs them";
constexpr char TOOLS_CLOSING[]
    = ". Act only through a tool call, then report what the tool returned. Never say you "
      "did something you did not do with a tool, and never say you lack a tool you have.";

} // namespace

void keep_reading_tools(std::vector<chat::ToolDef>& tools)
{
    // Goes by the name alone and edits the list in place; the tools that stay keep their order.
    std::erase_if(tools, [](chat::ToolDef const& tool) {
        return !office_may_use(tool.name);
    });
}

std::vector<ParticipantInfo> load_agent_specs(
    std::vector<std::string> const& slugs, Engine const& engine, agents::AgentEntry const* known)
{
    std::vector<ParticipantInfo> list;
    for (auto const& slug : slugs) {
        // The slug is normalised before it is compared, so another spelling of it can still match
        // `known`. The result follows the order of `slugs`, and a slug given twice is listed
        // twice.
        if (known && util::slugify(slug) == known->slug)
            list.push_back({known->slug, known->spec.name, known->spec.role});
        else if (auto entry = agents::load_spec(engine.paths, slug))
            list.push_back({entry->slug, entry->spec.name, entry->spec.role});
    }
    return list;
}

std::vector<std::string> display_labels(std::vector<ParticipantInfo> const& participants)
{
    std::vector<std::string> labels;
    for (auto const& participant : participants)
        labels.push_back(participant_label(participant));
    return labels;
}

TurnTools turn_tools(Engine const& engine, records::StoreSession const& chat, agents::AgentEntry const& agent,
    tools::ToolContext const& context, providers::ModelProvider const& provider, std::string_view model)
{
    // Reads the marks and the skills here, then leaves the work to the overload that is handed
    // both.
    return turn_tools(engine, chat_turn_marks(engine, chat.id), agent, context, provider, model,
        skills::skills_for_agent(engine.paths.account_dir, agent));
}

ChatTurnMarks chat_turn_marks(Engine const& engine, std::string_view chat_id)
{
    // The interview mark is read through the services table, so a replaced member takes effect
    // here; the office check is called directly.
    return {.office_chat = office::is_office_chat(engine, chat_id),
        .interview = turn_services().interview_mode(engine, chat_id)};
}

TurnTools turn_tools(Engine const& engine, ChatTurnMarks marks, agents::AgentEntry const& agent,
    tools::ToolContext const& context, providers::ModelProvider const& provider, std::string_view model,
    std::vector<skills::SkillInfo> const& skills)
{
    // Has to come before the registry loop below, because the first call of turn_services also
    // registers the turn's own tools.
    auto const& services = turn_services();
    TurnTools turn;
    auto listing = services.list_tools(context, agent, !skills.empty());
    turn.tools = std::move(listing.tools);
    turn.notes = std::move(listing.notes);

    turn.office_chat = marks.office_chat;
    // The RO Zezozo chat offers only what reads and shows.
    if (turn.office_chat)
        keep_reading_tools(turn.tools);
    auto const grants = tools::tool_grants(agent.spec);
    {
        // The scope below refers into this config, so it must stay alive through the whole loop.
        // The block lets go of it before the provider is asked about the model.
        auto config = engine.config.read();
        OfferScope const scope {.engine = engine,
            .config = *config,
            .agent = agent,
            .context = context,
            .grants = grants,
            .office_chat = turn.office_chat};
        for (auto const& tool : builtins::registered_tools()) {
            auto const* own = turn_tool(*tool);
            // These tools are added after keep_reading_tools has run, so the office rule is
            // applied again here, this time by the tool's own `office` mark. A tool without a turn
            // side or an offer function is passed over.
            if (!own || !own->offer || (turn.office_chat && !tool->office))
                continue;
            // An offer may come back empty, which leaves that tool out of this turn.
            if (auto def = own->offer(scope))
                turn.tools.push_back(std::move(*def));
        }
    }

    turn.takes_tools = provider.supports_tools(model);
    if (!turn.takes_tools) {
        // Has to run before the list is cleared. A name the registry does not know counts as a
        // real tool; a list that is empty or holds only asks_person tools leaves had_tools false.
        turn.had_tools = std::ranges::any_of(turn.tools, [](chat::ToolDef const& def) {
            auto tool = builtins::find_tool(def.name);
            return !tool || tool->kind != builtins::ToolKind::asks_person;
        });
        // Only the tools go; the notes gathered above stay in the result.
        turn.tools.clear();
    }
    turn.interview = marks.interview;
    return turn;
}

std::string system_prompt(std::string parts, agents::AgentEntry const& agent, TurnTools const& tools,
    std::optional<std::string> const& summary, std::vector<ParticipantInfo> const& chat_agents)
{
    auto prompt = std::move(parts);
    if (summary)
        prompt += "\n\n# Earlier in this chat\nThe conversation before the messages below was summarised, "
                  "and the "
                  "summary stands for it:\n\n"
            + *summary;
    // With one agent or none there is no other speaker to tell apart, so the section is left out.
    if (chat_agents.size() >= 2)
        prompt += fmt::format("\n\n# Several agents in this chat\nThe person is talking with {} in one chat. "
                              "You are {}. A message "
                              "marked \"(<name> replied:)\" was said by that other agent, not by you: never "
                              "continue it as your own "
                              "words, never speak for the others, and answer as yourself.",
            fmt::join(display_labels(chat_agents), ", "), agent.spec.name);
    // Taken from the final list, which turn_tools has emptied if the model takes no tools.
    bool has_tools = !tools.tools.empty();
    // The office text wins over interview mode. Elsewhere, interview off with tools gives the
    // questions text, interview off without tools adds nothing, and interview on picks its text by
    // whether there are tools.
    if (tools.office_chat)
        prompt += OFFICE_SECTION;
    else if (!tools.interview && has_tools)
        prompt += QUESTIONS_SECTION;
    else if (tools.interview)
        prompt += has_tools ? INTERVIEW_WITH_TOOLS : INTERVIEW_WITHOUT_TOOLS;
    if (has_tools) {
        std::vector<std::string_view> phrases;
        for (auto const& group : builtins::tool_group_table()) {
            if (group.ability.empty())
                continue;
            // A group named "ask" gives "builtin__ask__", which matches builtin__ask__choices. The
            // closing underscores keep a group from matching another whose name merely starts the
            // same way.
            auto const prefix = fmt::format("builtin__{}__", group.group);
            if (std::ranges::any_of(
                    tools.tools, [&](auto const& tool) { return tool.name.starts_with(prefix); }))
                phrases.push_back(group.ability);
        }
        prompt += TOOLS_OPENING;
        // Phrases "a" and "b" make the sentence end "needs them: you can a; b. Act only"; with no
        // phrases the closing follows at once.
        if (!phrases.empty())
            prompt += fmt::format(": you can {}", fmt::join(phrases, "; "));
        prompt += TOOLS_CLOSING;
    }
    return prompt;
}

} // namespace qlm::engine
