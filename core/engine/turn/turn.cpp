#include "core/engine/turn/turn.hpp"

#include "core/attachments/attachments.hpp"
#include "core/base/text.hpp"
#include "core/compact/compact.hpp"
#include "core/engine/chat_marks.hpp"
#include "core/engine/participants.hpp"
#include "core/engine/prompt_parts.hpp"
#include "core/engine/turn/office_tools.hpp"
#include "core/engine/turn/turn_task.hpp"
#include "core/log/log.hpp"
#include "core/projects/projects.hpp"
#include "core/providers/registry.hpp"
#include "core/skills/skills.hpp"
#include "core/threads/blocking.hpp"
#include "core/threads/oneshot.hpp"
#include "core/threads/spawn.hpp"
#include "core/util/text_pieces.hpp"
#include "core/util/warnings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qlm::engine {

using records::ModelRef;

namespace {

constexpr auto LABEL_LISTING_LIMIT = std::chrono::seconds(2);
constexpr std::size_t TITLE_CHARS = 60;
// Turns under way at once before a new one waits for a thread.
constexpr std::size_t TURN_THREADS = 1024;
// How long the storing thread looks for its work before it sleeps, about what the checks before it
// take, and how long a send looks for the stored message without sleeping once its reply is open:
// a thread woken from sleep starts tens of microseconds late where idle processors sleep (virtual
// machines), most of the time a commit takes.
constexpr auto JOB_SPIN = std::chrono::microseconds(300);
constexpr auto STORED_SPIN = std::chrono::microseconds(500);

// The chat's marks a turn reads with its history.
constexpr std::string_view TURN_MARKS[]
    = {PARTICIPANTS_OLD_PREFIX, office::OFFICE_CHAT_PREFIX, INTERVIEW_PREFIX};
constexpr std::size_t OLD_PARTICIPANTS_MARK = 0;
constexpr std::size_t OFFICE_MARK = 1;
constexpr std::size_t INTERVIEW_MARK = 2;

// The turns' threads, kept for the next turn once one ends.
BlockingPool& turn_threads()
{
    // Never destroyed: turns may still run while the process exits.
    static auto* pool = new BlockingPool(TURN_THREADS, BlockingPool::DEFAULT_IDLE_KEEP, "turn");
    return *pool;
}

std::string key_of(ModelRef const& model)
{
    return fmt::format("{}/{}", model.provider, model.model);
}

struct OpenedReply {
    providers::ReplyStreamPtr stream;
    ModelRef model;
    providers::SharedProvider provider;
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

std::optional<json::Value> attachment_data(
    Engine const& engine, std::string_view chat_id, std::vector<std::string> const& names)
{
    // Most messages carry none, and then the chat's files are not listed.
    if (names.empty())
        return std::nullopt;
    auto found = attached_files(attachments::list_files(engine.paths.account_dir, chat_id), names);
    if (found.empty())
        return std::nullopt;
    return json::Object {{"attachments", records::attachment_infos_to_value(found)}};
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

    // The thread that makes the person's message durable is woken first, so that its waking
    // overlaps the checks and the request's making below. It goes on to run the turn once that is
    // handed over, so that the hand-over starts no thread, and only once the message is stored. A
    // send that ends before it stores anything lets it go.
    auto [job_sender, job_receiver] = make_oneshot<std::move_only_function<Result<>()>>();
    auto [task_sender, task_receiver] = make_oneshot<TurnTask>();
    auto storing = turn_threads().try_spawn(
        [job_in = std::move(job_receiver), task_in = std::move(task_receiver)]() mutable {
            auto job = job_in.wait_spinning(JOB_SPIN);
            if (!job)
                return;
            auto stored = (*job)();
            if (auto handed = task_in.wait()) {
                if (stored)
                    run_turn_task(std::move(*handed));
                else
                    end_unstored_turn(std::move(*handed), stored.error());
            }
        });

    // The chat's marks and its kept history are read in one go, before the person's message goes
    // to be stored: the store is busy with that commit until it is on disk, and what follows reads
    // nothing else of it unless the chat is compacted.
    auto read = QLM_TRY(store::marked_live_history(engine.store, chat.id, TURN_MARKS));
    auto live = std::move(read.live);
    auto const marks = ChatTurnMarks {.office_chat = read.marks[OFFICE_MARK].has_value(),
        .interview = interview_mode_in(read.marks[INTERVIEW_MARK])};
    auto participants = chat_participants(engine, chat.id, std::move(read.marks[OLD_PARTICIPANTS_MARK]));
    std::string answering = chat.agent;
    if (agent && *agent != chat.agent) {
        if (std::ranges::find(participants, *agent) == participants.end())
            return fail(fmt::format("{} is not in this chat. Invite the agent first.", *agent),
                ErrorKind::InvalidInput);
        answering = std::string(*agent);
    }
    bool other_agent = answering != chat.agent;
    auto answerer = QLM_TRY(agents::load_spec(engine.paths, answering));
    std::vector<std::string> slugs {chat.agent};
    slugs.insert(slugs.end(), participants.begin(), participants.end());
    // The answering agent's file is read once per send.
    auto chat_agents = load_agent_specs(slugs, engine, &answerer);

    // 4. Model and provider.
    ModelRef model = chat.model;
    if (other_agent && answerer.spec.default_model) {
        if (auto own = parse_model_ref(*answerer.spec.default_model);
            own && check_agent_model(engine, answerer, *own))
            model = *own;
    }
    QLM_TRY(check_agent_model(engine, answerer, model));
    auto provider = providers::find(*registry(engine), model.provider);
    if (!provider)
        return fail(providers::not_enabled_error(model.provider));

    // 13. The person's message; nothing of the reply is handed on before it is on disk. The turn
    // thread makes it durable while this one makes the request, held where nothing reads it or
    // carries it to other computers: once the reply has opened the thread stores it, while this one
    // passes on the reply's first piece, else it takes it back.
    // The message written by `write`: store::append_message or store::hold_message.
    auto write_message = [&](auto write) {
        return write(engine.store, chat.id, records::Role::user, text, std::nullopt, "text",
            attachment_data(engine, chat.id, attachments));
    };
    // True once the reply has opened; false, or none, when the message is to be taken back.
    auto [opened_sender, opened_receiver] = make_oneshot<bool>();
    // The storing thread uses this frame only until it has said whether the message is on disk,
    // which this thread waits for before anything here can return.
    auto [held_sender, held_receiver] = make_oneshot<Result<>>();
    auto [taken_back_sender, taken_back_receiver] = make_oneshot<Result<>>();
    bool on_thread = storing
        && job_sender
               .send(
                   [&write_message, opened_in = std::move(opened_receiver), held_out = std::move(held_sender),
                       taken_back_out = std::move(taken_back_sender)]() mutable -> Result<> {
                       auto held = write_message(store::hold_message);
                       if (!held) {
                           (void)held_out.send(fail(std::move(held).error()));
                           return {};
                       }
                       (void)held_out.send({});
                       if (auto opened = opened_in.wait(); !opened || !*opened) {
                           (void)taken_back_out.send(store::discard_message(std::move(*held)));
                           return {};
                       }
                       QLM_TRY(store::publish_message(std::move(*held)));
                       return {};
                   })
               .has_value();
    // Takes the held message back, and waits until nothing of it is left.
    auto take_back = [&] {
        (void)opened_sender.send(false);
        if (!flatten(held_receiver.wait()))
            return;
        if (auto taken_back = flatten(taken_back_receiver.wait()); !taken_back)
            log::warn(LOG_TARGET, "an unsent message stays held: {}", taken_back.error());
    };
    // 5. Tools and model facts.
    auto context = tool_context(engine);
    // Listed once: the tool list and the prompt both need them.
    auto const skills = skills::skills_for_agent(engine.paths.account_dir, answerer);
    auto tools = turn_tools(engine, marks, answerer, *context, *provider, model.model, skills);
    bool supports_images = provider->supports_images(model.model);
    auto window = context_window(engine, model.provider, model.model);

    // 6. and 7. Compaction and history.
    // Read once: the compaction check counts the prompt parts that the request then sends.
    auto prompt_parts = agent_prompt_parts(engine, answerer, chat, tools.notes, skills);
    if (compact::reaches_compact_at(engine, *live, model, text, prompt_parts.size())) {
        // The summary folds what came before the person's message and comes before it, so the
        // message is taken back and stored after the compaction, once the reply has opened. It
        // costs a model call anyway.
        if (on_thread) {
            on_thread = false;
            take_back();
        }
        live = QLM_TRY(compact::compact_for_turn(engine, chat.id, answerer, model));
    }
    auto history = compact::turn_history(std::move(live));
    auto messages = history_for_model(engine.paths, chat.id, history.messages, supports_images, answerer.slug,
        chat.agent, participant_names(chat_agents));
    auto summary = std::move(history.summary);
    // Let go of the kept history, so that storing the person's message adds to it in place.
    history = {};

    // 8. to 12. The request, the reply and its first item: the work of this thread while a turn
    // thread makes the person's message durable. The thread that answers the caller is the one
    // that asked the model, so the first piece needs no hand-over; only the commit's end does,
    // which this thread looks for without sleeping.
    chat::ChatRequest request;
    auto const limit = result_limit(window);
    ReadAhead ahead;
    auto open_reply = [&]() -> Result<providers::ReplyStreamPtr> {
        messages.push_back(user_message_for_model(engine.paths, chat.id, text, attachments, supports_images));
        trim_history(messages, window);
        bool const assistant_before = std::ranges::any_of(
            messages, [](chat::ChatMessage const& m) { return m.role == records::Role::assistant; });
        // The prompt names the tools offered, so it is written before they move into the request.
        auto system = system_prompt(std::move(prompt_parts), answerer, tools, summary, chat_agents);
        request = {.model = model.model,
            .messages = std::move(messages),
            .tools = std::move(tools.tools),
            .system = std::move(system),
            .temperature = std::nullopt,
            .max_tokens = TURN_MAX_TOKENS};
        std::vector<std::string> leading;
        auto opened = provider->chat(request);
        if (!opened) {
            // 11. Fall-back.
            if (!is_unreachable_error(opened.error()))
                return fail(std::move(opened).error());
            auto other = fall_back(engine, model, answerer.slug, request);
            if (!other)
                return fail(std::move(opened).error());
            util::warn_model_fallback(chat.id, {model.provider, model.model}, opened.error().full_text(),
                {other->model.provider, other->model.model});
            leading.push_back(fmt::format("(Answered by {} because {} could not be reached.)\n\n",
                model_label(engine_handle, other->model), model_label(engine_handle, model)));
            opened = std::move(other->stream);
            model = other->model;
            provider = std::move(other->provider);
            if (!provider->supports_tools(model.model))
                request.tools.clear();
        }
        // 12. Leading notes.
        if (!tools.takes_tools && tools.had_tools && !assistant_before)
            leading.insert(leading.begin(), NO_TOOLS_NOTE);
        auto reply = with_leading_text(std::move(*opened), std::move(leading));
        // The message is stored while the first item comes and goes out.
        if (on_thread)
            (void)opened_sender.send(true);
        ahead.item = reply->next();
        return reply;
    };
    auto reply = open_reply();
    // A turn whose reply never opened leaves no message of the person behind.
    if (!reply) {
        if (on_thread)
            take_back();
        return fail(std::move(reply).error());
    }
    // Stored here once the reply is open when no thread could take it.
    Result<> on_disk {};
    if (on_thread)
        on_disk = flatten(held_receiver.wait_spinning(STORED_SPIN));
    else if (auto stored = write_message(store::append_message); !stored)
        on_disk = fail(std::move(stored).error());
    // A message that could not be stored drops the reply, which abandons the model's request.
    if (!on_disk)
        return fail(std::move(on_disk).error());
    if (chat.title == "New chat")
        // The chat keeps its first title when the new one cannot be stored.
        (void)store::set_session_title(engine.store, chat.id, title_from_message(text));

    // 14. Hand-over.
    auto [sender, receiver] = make_channel<records::TurnEvent>(TURN_EVENT_ROOM);
    // A first piece of text goes out from here, ahead of the turn task: the caller finds it
    // waiting and sends it without a hand-over between threads. The task still keeps and stores it.
    if (auto const* piece = ahead.item ? std::get_if<records::TextEvent>(&*ahead.item) : nullptr;
        piece && piece->text.size() <= MAX_REPLY_TEXT_BYTES) {
        ahead.live = live::begin(chat.id);
        live::append(chat.id, piece->text);
        ahead.passed_on = sender.send(records::TextEvent {piece->text}).has_value();
    }
    std::vector<std::string> offered;
    for (auto const& tool : request.tools)
        offered.push_back(tool.name);
    TurnTask task {
        .scope = {.engine = engine_handle,
            .chat_id = std::move(chat.id),
            .agent = std::move(answerer),
            .supports_images = supports_images,
            .office_chat = tools.office_chat,
            .context = context,
            .result_limit = limit,
            .offered = std::move(offered),
            .events = std::move(sender)},
        .model_label = key_of(model),
        .model = model.model,
        .other_agent = other_agent,
        .messages = std::move(request.messages),
        .system = std::move(*request.system),
        .tools = std::move(request.tools),
        .first_reply = std::move(*reply),
        .read_ahead = std::move(ahead),
        .provider = std::move(provider),
    };
    // The turn's handle is not kept: the turn runs to its end on its own.
    if (!on_thread) {
        QLM_TRY(
            turn_threads().try_spawn([task = std::move(task)]() mutable { run_turn_task(std::move(task)); }));
        return HeldTurn {.events = std::move(receiver), .hand_over = TurnHandOver()};
    }
    // The storing thread waits for the task for as long as the sender lives, so the send finds it.
    return HeldTurn {.events = std::move(receiver),
        .hand_over = TurnHandOver([sender = std::move(task_sender), task = std::move(task)]() mutable {
            if (auto sent = sender.send(std::move(task)); !sent)
                log::error(LOG_TARGET, "the turn could not be handed over: {}", sent.error());
        })};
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
    return store::create_session(engine.store, entry.slug, project_slug, title.value_or("New chat"), *model);
}

} // namespace qlm::engine
