#include "core/engine/turn/turn.hpp"

#include "core/attachments/attachments.hpp"
#include "core/base/text.hpp"
#include "core/compact/compact.hpp"
#include "core/engine/chat_marks.hpp"
#include "core/engine/participants.hpp"
#include "core/engine/prompt_parts.hpp"
#include "core/engine/turn/office_tools.hpp"
#include "core/engine/turn/turn_task.hpp"
#include "core/engine/turn/turn_thread.hpp"
#include "core/live/live.hpp"
#include "core/log/log.hpp"
#include "core/projects/projects.hpp"
#include "core/providers/registry.hpp"
#include "core/skills/skills.hpp"
#include "core/store/kv_keys.hpp"
#include "core/threads/oneshot.hpp"
#include "core/threads/spawn.hpp"
#include "core/util/text_pieces.hpp"
#include "core/util/warnings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

namespace qlm::engine {

using records::ModelRef;

namespace {

constexpr auto LABEL_LISTING_LIMIT = std::chrono::seconds(2);
constexpr std::size_t TITLE_CHARS = 60;

// The chat's marks a turn reads with its history.
constexpr std::string_view TURN_MARKS[]
    = {store::PARTICIPANTS_OLD_PREFIX, store::OFFICE_CHAT_PREFIX, store::INTERVIEW_PREFIX};
constexpr std::size_t OLD_PARTICIPANTS_MARK = 0;
constexpr std::size_t OFFICE_MARK = 1;
constexpr std::size_t INTERVIEW_MARK = 2;

std::string key_of(ModelRef const& model)
{
    return fmt::format("{}/{}", model.provider, model.model);
}

struct OpenedReply {
    providers::ReplyStreamPtr stream;
    ModelRef model;
    providers::SharedProvider provider;
    // Text put in front of the reply's own items.
    std::vector<std::string> leading {};
};

// The default choices of this computer in order, after the turn model could not be reached.
std::optional<OpenedReply> fall_back(
    Engine const& engine, ModelRef const& failed, std::string_view agent, chat::ChatRequest const& request)
{
    for (auto const& choice : default_choices(engine)) {
        if (choice == failed)
            continue;
        if (!check_agent_model(engine, agent, choice))
            continue;
        auto provider = providers::find(*registry(engine), choice.provider);
        if (!provider)
            continue;
        auto copy = clone_chat_request(request);
        copy.model = choice.model;
        if (!provider->supports_tools(choice.model))
            copy.tools.clear();
        auto stream = provider->chat(std::move(copy));
        if (stream)
            return OpenedReply {std::move(*stream), choice, std::move(provider)};
    }
    return std::nullopt;
}

// The chat as the turn reads it from the store, in one go: its kept history and the marks that
// decide its participants, tools and prompt. Nothing after this reads the store unless the chat is
// compacted.
struct ChatState {
    std::shared_ptr<store::LiveHistory const> live;
    ChatTurnMarks marks;
    std::vector<std::string> participants;
};

Result<ChatState> read_chat(Engine const& engine, records::StoreSession const& chat)
{
    auto read = QLM_TRY(store::marked_live_history(engine.store, chat.id, TURN_MARKS));
    return ChatState {.live = std::move(read.live),
        .marks = {.office_chat = read.marks[OFFICE_MARK].has_value(),
            .interview = interview_mode_in(read.marks[INTERVIEW_MARK])},
        .participants = chat_participants(engine, chat.id, std::move(read.marks[OLD_PARTICIPANTS_MARK]))};
}

struct Answering {
    agents::AgentEntry agent;
    // Set when an invited agent answers, not the chat's own.
    bool other_agent = false;
    // The chat's own agent, then its participants, as far as they load.
    std::vector<ParticipantInfo> chat_agents {};
};

// The chat's own agent, or the named one when it is a participant.
Result<Answering> answering_agent(Engine const& engine, records::StoreSession const& chat,
    std::optional<std::string_view> named, std::vector<std::string> const& participants)
{
    std::string slug = chat.agent;
    if (named && *named != chat.agent) {
        if (std::ranges::find(participants, *named) == participants.end())
            return fail(fmt::format("{} is not in this chat. Invite the agent first.", *named),
                ErrorKind::InvalidInput);
        slug = std::string(*named);
    }
    Answering answering {
        .agent = QLM_TRY(agents::load_spec(engine.paths, slug)), .other_agent = slug != chat.agent};
    std::vector<std::string> slugs {chat.agent};
    slugs.insert(slugs.end(), participants.begin(), participants.end());
    // The answering agent's file is read once per send.
    answering.chat_agents = load_agent_specs(slugs, engine, &answering.agent);
    return answering;
}

struct ChosenModel {
    ModelRef model;
    providers::SharedProvider provider;
};

// The chat's model, or an invited agent's own default when it may use it; the agent must be
// allowed the model, and its provider enabled.
Result<ChosenModel> choose_model(
    Engine const& engine, records::StoreSession const& chat, Answering const& answering)
{
    auto const& agent = answering.agent;
    ModelRef model = chat.model;
    if (answering.other_agent && agent.spec.default_model) {
        if (auto own = parse_model_ref(*agent.spec.default_model);
            own && check_agent_model(engine, agent, *own))
            model = *own;
    }
    QLM_TRY(check_agent_model(engine, agent, model));
    auto provider = providers::find(*registry(engine), model.provider);
    if (!provider)
        return fail(providers::not_enabled_error(model.provider));
    return ChosenModel {.model = std::move(model), .provider = std::move(provider)};
}

// What the turn offers the model and what it knows of the model.
struct TurnFacts {
    tools::SharedToolContext context;
    // Listed once: the tool list and the prompt both need them.
    std::vector<skills::SkillInfo> skills;
    TurnTools tools {};
    bool supports_images = false;
    std::uint64_t window = 0;
};

TurnFacts turn_facts(
    Engine const& engine, ChatTurnMarks marks, agents::AgentEntry const& agent, ChosenModel const& turn)
{
    TurnFacts facts {
        .context = tool_context(engine), .skills = skills::skills_for_agent(engine.paths.account_dir, agent)};
    facts.tools
        = turn_tools(engine, marks, agent, *facts.context, *turn.provider, turn.model.model, facts.skills);
    facts.supports_images = turn.provider->supports_images(turn.model.model);
    facts.window = context_window(engine, turn.model.provider, turn.model.model);
    return facts;
}

// The history for the model, with the newest summary's text for the prompt and the agent's prompt
// parts, read once: the compaction check counts the parts that the request then sends.
struct TurnHistory {
    std::vector<chat::ChatMessage> messages;
    std::optional<std::string> summary;
    std::string prompt_parts;
};

// The chat compacted first when the coming request would fill too much of the model's window.
Result<TurnHistory> history_for_turn(Engine const& engine, records::StoreSession const& chat,
    Answering const& answering, ModelRef const& model, TurnFacts const& facts, std::string_view text,
    std::shared_ptr<store::LiveHistory const> live)
{
    auto const& agent = answering.agent;
    auto prompt_parts = agent_prompt_parts(engine, agent, chat, facts.tools.notes, facts.skills);
    if (compact::reaches_compact_at(engine, *live, model, text, prompt_parts.size()))
        live = QLM_TRY(compact::compact_for_turn(engine, chat.id, agent, model));
    // The kept history is let go of on return, so that storing the person's message adds to it in
    // place.
    auto history = compact::turn_history(std::move(live));
    return TurnHistory {
        .messages = history_for_model(engine.paths, chat.id, history.messages, facts.supports_images,
            agent.slug, chat.agent, participant_names(answering.chat_agents)),
        .summary = std::move(history.summary),
        .prompt_parts = std::move(prompt_parts)};
}

// The reply of the turn model, else of the first of this computer's default choices that opens
// when the turn model cannot be reached; then the line that tells the person comes first, and the
// request keeps tools only when the model that answers takes them.
Result<OpenedReply> open_reply(SharedEngine const& engine, chat::ChatRequest& request, ChosenModel turn,
    std::string_view agent, std::string_view chat_id)
{
    auto opened = turn.provider->chat(request);
    if (opened)
        return OpenedReply {std::move(*opened), std::move(turn.model), std::move(turn.provider)};
    if (!is_unreachable_error(opened.error()))
        return fail(std::move(opened).error());
    auto other = fall_back(*engine, turn.model, agent, request);
    if (!other)
        return fail(std::move(opened).error());
    util::warn_model_fallback(chat_id, {turn.model.provider, turn.model.model}, opened.error().full_text(),
        {other->model.provider, other->model.model});
    other->leading.push_back(fmt::format("(Answered by {} because {} could not be reached.)\n\n",
        model_label(engine, other->model), model_label(engine, turn.model)));
    if (!other->provider->supports_tools(other->model.model))
        request.tools.clear();
    return std::move(*other);
}

// A first piece of text goes out from the turn start, ahead of the turn task: the caller finds it
// waiting and sends it without a hand-over between threads. The task still keeps and stores it.
void pass_on_first_piece(
    ReadAhead& ahead, std::string const& chat_id, ChannelSender<records::TurnEvent>& events)
{
    auto const* piece = ahead.item ? std::get_if<records::TextEvent>(&*ahead.item) : nullptr;
    if (!piece || piece->text.size() > MAX_REPLY_TEXT_BYTES)
        return;
    ahead.live = live::begin(chat_id);
    live::append(chat_id, piece->text);
    ahead.passed_on = events.send(records::TextEvent {piece->text}).has_value();
}
} // namespace

std::vector<records::AttachmentInfo> attached_files(
    std::vector<records::AttachmentInfo> files, std::vector<std::string> const& names)
{
    std::vector<std::string> wanted;
    for (auto const& name : names)
        wanted.push_back(attachments::safe_file_name(name));
    std::erase_if(files, [&](records::AttachmentInfo const& info) {
        return std::ranges::find(wanted, info.name) == wanted.end();
    });
    return files;
}

std::string title_from_message(std::string_view text)
{
    return std::string(text::trim(util::first_chars(text, TITLE_CHARS)));
}

std::size_t result_limit(std::uint64_t context_window)
{
    if (context_window == 0)
        return 204800;
    return std::max<std::uint64_t>(context_window, 2000);
}

std::string model_label(SharedEngine const& engine, ModelRef const& model)
{
    auto key = key_of(model);
    auto [sender, receiver] = make_oneshot<std::vector<chat::ModelEntry>>();
    auto started = spawn_detached("model-labels",
        // The turn may have stopped waiting for the labels; then they go unused.
        [engine, sender = std::move(sender)]() mutable { (void)sender.send(list_models(*engine)); });
    if (started) {
        if (auto listed = receiver.wait_for(LABEL_LISTING_LIMIT)) {
            auto entry = std::ranges::find(*listed, key, &chat::ModelEntry::key);
            if (entry != listed->end() && entry->label)
                return *entry->label;
        }
    }
    auto slash = model.model.rfind('/');
    return slash == std::string::npos ? model.model : model.model.substr(slash + 1);
}

Result<TurnEvents> start_turn(SharedEngine const& engine_handle, std::string_view chat_id,
    std::string_view text, std::vector<std::string> const& attachments, std::optional<std::string_view> agent)
{
    auto turn = QLM_TRY(start_held_turn(engine_handle, chat_id, text, attachments, agent));
    turn.hand_over.let_go();
    return std::move(turn.events);
}

Result<HeldTurn> start_held_turn(SharedEngine const& engine_handle, std::string_view chat_id,
    std::string_view text, std::vector<std::string> const& attachments, std::optional<std::string_view> agent)
{
    // 1. The chat.
    auto found = QLM_TRY(store::get_session(engine_handle->store, chat_id));
    if (!found)
        return fail("no such session", ErrorKind::NotFound);
    return start_held_turn(engine_handle, std::move(*found), text, attachments, agent);
}

TurnHandOver::TurnHandOver(std::move_only_function<void()> let_go)
    : m_let_go(std::move(let_go))
{
}

TurnHandOver::TurnHandOver(TurnHandOver&& other) noexcept
    : m_let_go(std::exchange(other.m_let_go, nullptr))
{
}

TurnHandOver& TurnHandOver::operator=(TurnHandOver&& other) noexcept
{
    if (this != &other) {
        let_go();
        m_let_go = std::exchange(other.m_let_go, nullptr);
    }
    return *this;
}

TurnHandOver::~TurnHandOver()
{
    let_go();
}

void TurnHandOver::let_go()
{
    if (auto once = std::exchange(m_let_go, nullptr))
        once();
}

Result<TurnEvents> start_turn(SharedEngine const& engine_handle, records::StoreSession chat,
    std::string_view text, std::vector<std::string> const& attachments, std::optional<std::string_view> agent)
{
    auto turn = QLM_TRY(start_held_turn(engine_handle, std::move(chat), text, attachments, agent));
    turn.hand_over.let_go();
    return std::move(turn.events);
}

Result<HeldTurn> start_held_turn(SharedEngine const& engine_handle, records::StoreSession chat,
    std::string_view text, std::vector<std::string> const& attachments, std::optional<std::string_view> agent)
{
    auto& engine = *engine_handle;
    TurnThread thread;

    auto state = QLM_TRY(read_chat(engine, chat));
    auto answering = QLM_TRY(answering_agent(engine, chat, agent, state.participants));
    auto chosen = QLM_TRY(choose_model(engine, chat, answering));
    auto facts = turn_facts(engine, state.marks, answering.agent, chosen);
    auto history = QLM_TRY(
        history_for_turn(engine, chat, answering, chosen.model, facts, text, std::move(state.live)));

    // The person's message.
    auto& messages = history.messages;
    messages.push_back(
        user_message_for_model(engine.paths, chat.id, text, attachments, facts.supports_images));
    trim_history(messages, facts.window);
    auto const limit = result_limit(facts.window);
    bool const assistant_before = std::ranges::any_of(
        messages, [](chat::ChatMessage const& m) { return m.role == records::Role::assistant; });

    // The prompt names the tools offered, so it is written before they move into the request.
    auto system = system_prompt(std::move(history.prompt_parts), answering.agent, facts.tools,
        history.summary, answering.chat_agents);
    chat::ChatRequest request {.model = chosen.model.model,
        .messages = std::move(messages),
        .tools = std::move(facts.tools.tools),
        .system = std::move(system),
        .temperature = std::nullopt,
        .max_tokens = TURN_MAX_TOKENS};

    // The message is made durable while the model is asked; nothing of the reply is handed on
    // before it is on disk.
    thread.hold({.store = engine.store,
        .account_dir = engine.paths.account_dir,
        .chat_id = chat.id,
        .text = std::string(text),
        .attachments = attachments,
        .title = chat.title == UNTITLED ? std::optional(title_from_message(text)) : std::nullopt});
    auto opened = open_reply(engine_handle, request, std::move(chosen), answering.agent.slug, chat.id);
    if (!opened) {
        thread.take_back();
        return fail(std::move(opened).error());
    }

    // The leading notes.
    if (!facts.tools.takes_tools && facts.tools.had_tools && !assistant_before)
        opened->leading.insert(opened->leading.begin(), NO_TOOLS_NOTE);
    auto reply = with_leading_text(std::move(opened->stream), std::move(opened->leading));

    // The message is stored while the reply's first item comes; one that cannot be stored drops
    // the reply, which abandons the model's request.
    ReadAhead ahead;
    QLM_TRY(thread.store_while([&] { ahead.item = reply->next(); }));

    // The hand-over to the turn task.
    auto [sender, receiver] = make_channel<records::TurnEvent>(TURN_EVENT_ROOM);
    pass_on_first_piece(ahead, chat.id, sender);
    std::vector<std::string> offered;
    for (auto const& tool : request.tools)
        offered.push_back(tool.name);
    TurnTask task {
        .scope = {.engine = engine_handle,
            .chat_id = std::move(chat.id),
            .agent = std::move(answering.agent),
            .supports_images = facts.supports_images,
            .office_chat = facts.tools.office_chat,
            .context = std::move(facts.context),
            .result_limit = limit,
            .offered = std::move(offered),
            .events = std::move(sender)},
        .model_label = key_of(opened->model),
        .model = opened->model.model,
        .other_agent = answering.other_agent,
        .messages = std::move(request.messages),
        .system = std::move(*request.system),
        .tools = std::move(request.tools),
        .first_reply = std::move(reply),
        .read_ahead = std::move(ahead),
        .provider = std::move(opened->provider),
    };
    return HeldTurn {.events = std::move(receiver), .hand_over = QLM_TRY(thread.hand_over(std::move(task)))};
}

Result<TurnEvents> answer(SharedEngine const& engine, std::string_view chat_id, std::string_view text,
    std::vector<std::string> const& attachments)
{
    return start_turn(engine, chat_id, text, attachments, std::nullopt);
}

Result<records::StoreSession> new_chat(Engine const& engine, std::string_view agent,
    std::optional<std::string_view> project, std::optional<std::string_view> title,
    std::optional<ModelRef> model)
{
    auto entry = QLM_TRY(agents::load_spec(engine.paths, agent));
    std::optional<projects::ProjectEntry> project_entry;
    if (project && !project->empty())
        project_entry = QLM_TRY(projects::load_spec(entry, *project));
    if (!model) {
        std::optional<std::string> wanted = project_entry && project_entry->spec.default_model
            ? project_entry->spec.default_model
            : entry.spec.default_model;
        if (wanted)
            model = parse_model_ref(*wanted);
        if (!model)
            model = default_model(engine);
    }
    QLM_TRY(check_agent_model(engine, entry, *model));
    std::optional<std::string_view> project_slug;
    if (project_entry)
        project_slug = project_entry->slug;
    return store::create_session(engine.store, entry.slug, project_slug, title.value_or(UNTITLED), *model);
}

} // namespace qlm::engine
