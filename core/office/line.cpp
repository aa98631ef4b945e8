/*
 * A loop on a thread of its own compares the lines that run with the agents that want one, and
 * gives each wanted agent a detached thread. Such a thread says hello until the office takes the
 * agent, then long-polls the inbox and answers the asks one by one; a failed poll sends it back to
 * the hello. Each round runs on yet another thread, so a slow one can be given up without holding
 * the line. The loop reaches a line only through its stop source and its ended flag, because a
 * detached thread cannot be joined.
 */
#include "core/office/office.hpp"
#include "core/office/status.hpp"

#include "core/agents/agents.hpp"
#include "core/base/text.hpp"
#include "core/config/secrets.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/threads/blocking.hpp"
#include "core/threads/oneshot.hpp"
#include "core/threads/spawn.hpp"
#include "core/threads/stop.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>

namespace qlm::office {

namespace {

constexpr char APP[] = "quillmere";
constexpr char KEY_HEADER[] = "X-Line-Key";
constexpr char ONLINE[] = "On the office line";
constexpr char ANSWERING[] = "Answering in the office";
constexpr char WANTS_KEY[] = "The office wants its line key. Add it in Settings › RO Zezozo.";
constexpr char OPEN_OFFICE[]
    = "The office answers from another computer without its line key, so its files and desktop are open "
      "to anyone on the network. Run the office on this computer, or make serve-office.py require the key "
      "for everything.";
constexpr char TOO_LONG[] = "Sorry, that is taking me longer than the office can wait. I will keep working on "
                            "it in my RO Zezozo chat.";
constexpr int REPLY_ATTEMPTS = 3;
constexpr std::size_t ANSWER_BODY_LIMIT = 16 * 1024 * 1024;
// How often a wait for the round looks at the stop flag.
constexpr std::chrono::milliseconds STOP_LOOK {100};
// How often a retiring loop looks whether its stopped lines have ended.
constexpr std::chrono::milliseconds ENDED_LOOK {20};

// Redirects are not followed here, so a 302 counts as a failure just as a 404 does.
bool success(int status)
{
    return status >= 200 && status <= 299;
}

// Fills only the callbacks the caller left empty, so a test can replace one and keep the other.
// Doing it twice changes nothing: line_loop completes the options, and serve_line does so again
// for those who call it directly.
LineOptions with_defaults(LineOptions options)
{
    if (!options.sleep)
        options.sleep = [](std::chrono::milliseconds wait, std::stop_token const& stop) {
            return sleep_for(wait, stop);
        };
    if (!options.answer)
        options.answer = [](engine::SharedEngine const& engine, std::string const& slug, json::Value const& ask) {
            return answer_ask(engine, slug, ask);
        };
    return options;
}

// One of the line's own requests: never redirected (the key would follow), ended by the stop flag.
http::Request line_request(std::string method, std::string url, std::chrono::milliseconds limit,
    std::stop_token const& stop)
{
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.options.total_timeout = limit;
    request.options.stop = stop;
    request.options.follow_redirects = false;
    request.options.max_body_bytes = ANSWER_BODY_LIMIT;
    return request;
}

http::Request json_request(std::string url, json::Value const& body, std::chrono::milliseconds limit,
    std::stop_token const& stop)
{
    auto request = line_request("POST", std::move(url), limit, stop);
    request.headers.add("Content-Type", "application/json");
    request.body = json::to_string(body);
    return request;
}

// One agent's talk with the office, used by a single thread. Its whole state is m_online: false
// means the next pass starts with a hello, true means it goes straight to the inbox.
class Line {
public:
    Line(engine::SharedEngine engine, std::string slug, std::string name, std::string const& address,
        LineOptions const& options, std::stop_token stop)
        : m_engine(std::move(engine))
        , m_slug(std::move(slug))
        , m_name(std::move(name))
        , m_base(address)
        , m_options(options)
        , m_stop(std::move(stop))
    {
        // The paths added later start with a slash, so "office//" is cut to "office" to keep the
        // joined address free of double slashes.
        while (m_base.ends_with('/'))
            m_base.pop_back();
    }

    void run()
    {
        while (!m_stop.stop_requested()) {
            // Looked up on every pass and not once at the start, so a changed key can take effect
            // without a new line. The hello and the poll of one pass use the same key.
            m_key = line_key(*m_engine);
            // A refused hello has already done its wait, so this does not spin.
            if (!m_online && !say_hello())
                continue;
            poll_inbox();
        }
    }

private:
    // The stop token goes with the report, as the loop may have stopped this line and removed its
    // entry in the meantime.
    void status(std::string_view state, std::string_view detail)
    {
        report_unless_stopped(*m_engine->office_state, m_stop, m_slug, m_name, state, detail);
    }

    std::string unreachable() const { return fmt::format("Office not reachable at {}", m_base); }

    // A wait cut short by the stop ends the line at its next check, so how it ended is not needed.
    void wait(std::chrono::milliseconds duration) { (void)m_options.sleep(duration, m_stop); }

    // True once the office has taken the agent; otherwise the status is set and the wait done.
    bool say_hello()
    {
        auto const& times = m_options.times;
        // An office on another computer first has to show that it turns away a request without the
        // key. Only 401 and 403 count as that; a 404 is taken as open just like a 200, and the
        // hello with the key is then not sent. The check runs before each hello, so also after
        // every lost connection.
        if (!address_is_local(m_base)) {
            // Only the status matters: the picture itself is never read.
            auto checked = http::open(line_request("GET", m_base + "/line/desktop.jpg", times.check_limit, m_stop));
            if (!checked) {
                status("unreachable", unreachable());
                wait(times.unreachable);
                return false;
            }
            if (checked->status() != 401 && checked->status() != 403) {
                status("refused", OPEN_OFFICE);
                wait(times.open_office);
                return false;
            }
        }
        auto hello = http::send(with_line_key(
            json_request(m_base + "/line/hello",
                json::Object {{"agent", m_name}, {"app", APP}, {"voice", m_name}}, times.request_limit, m_stop),
            m_key));
        if (!hello) {
            status("unreachable", unreachable());
            wait(times.unreachable);
            return false;
        }
        // Only 403 is read as a missing or wrong key and gets the longer wait. A 401 falls into
        // the general branch below and is shown with its status line.
        if (hello->status == 403) {
            status("refused", WANTS_KEY);
            wait(times.key_refused);
            return false;
        }
        if (!success(hello->status)) {
            status("unreachable",
                fmt::format("The office answered {} at {}", http::status_line(hello->status), m_base));
            wait(times.unreachable);
            return false;
        }
        // The folder is optional: without a readable body or a "files_root" text the hello still
        // counts, and a folder set earlier stays.
        if (auto body = json::parse(hello->body))
            if (auto folder = (*body)["caps"]["files_root"].as_string())
                set_files_root(*m_engine->office_state, std::string(*folder));
        m_online = true;
        status("online", ONLINE);
        return true;
    }

    // One long poll and the answers to what it brought. After a success the next poll follows
    // without a wait, since the office is asked to hold the request while there is nothing to say.
    void poll_inbox()
    {
        auto const& times = m_options.times;
        // The name needs no escaping when it comes from office_name, as it does for the loop's
        // lines: it then holds only a-z and 0-9. The request limit has to outlast the wait asked
        // for here, or a quiet inbox would end as a timeout and be shown as unreachable.
        auto url = fmt::format("{}/line/inbox?agent={}&wait=20&app={}", m_base, m_name, APP);
        auto inbox = http::send(with_line_key(line_request("GET", url, times.request_limit, m_stop), m_key));
        if (inbox && success(inbox->status)) {
            // A body that cannot be parsed or has no "asks" list counts as an empty inbox and
            // leaves the line online. The list is copied because the parsed body is gone after the
            // if.
            json::Array asks;
            if (auto body = json::parse(inbox->body))
                if (auto const* list = (*body)["asks"].as_array())
                    asks = *list;
            status("online", ONLINE);
            for (auto const& ask : asks) {
                // Asks of this batch that have not begun are left unanswered once the line is
                // stopped.
                if (m_stop.stop_requested())
                    return;
                answer(ask);
            }
            return;
        }
        m_online = false;
        if (inbox && inbox->status == 403) {
            status("refused", WANTS_KEY);
            wait(times.key_refused);
            return;
        }
        status("unreachable", unreachable());
        wait(times.unreachable);
    }

    // The round's answer, the apology once the limit has passed, none when the line is stopped.
    std::optional<Answer> round(json::Value const& ask)
    {
        // The round gets its own copies of the engine handle, the slug and the ask, since it may
        // still run when this Line is gone. The oneshot is the only way back.
        auto [sender, receiver] = make_oneshot<Result<Answer>>();
        // The round goes on alone when the line stops waiting; its turn stores the reply in the chat,
        // and an answer nobody waits for any more is dropped.
        (void)spawn_blocking([answer = m_options.answer, engine = m_engine, slug = m_slug, ask,
                                 sender = std::move(sender)]() mutable { (void)sender.send(answer(engine, slug, ask)); });
        // Set once, so the short waits below cannot stretch it. Each lasts at most STOP_LOOK,
        // which lets a stop be noticed within about 100 ms; with 30 ms left the last one lasts 30
        // ms.
        auto const deadline = std::chrono::steady_clock::now() + m_options.times.answer_limit;
        while (true) {
            // The cast rounds towards zero, so less than a whole millisecond left counts as
            // expired.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero())
                return Answer {TOO_LONG, {}};
            auto got = receiver.wait_for(std::min(left, STOP_LOOK));
            // Looked at before the result: once the line is stopped, even an answer that has just
            // arrived is not sent.
            if (m_stop.stop_requested())
                return std::nullopt;
            // Two results are nested here: the outer one says whether the wait received anything,
            // the inner one is what the round returned. An outer Timeout only means that this
            // short wait is over, and the loop goes on.
            if (got && *got)
                return std::move(**got);
            // The round's own failure, or a round that ended without an answer.
            if (got || got.error().kind() != ErrorKind::Timeout) {
                // The log gets the full reason, while the spoken sentence gets what short_error
                // makes of it.
                auto reason = got ? got->error().message() : got.error().message();
                log::warn(LOG_TARGET, "office ask for {} failed: {}", m_slug, reason);
                return Answer {"Sorry, I could not answer that. " + short_error(reason), {}};
            }
        }
    }

    void answer(json::Value const& ask)
    {
        status("answering", ANSWERING);
        // The id goes back as it came, whatever its type. An ask that is no object is still
        // answered, with an empty value as its id.
        json::Value id = ask.as_object() != nullptr ? ask["id"] : json::Value();
        auto answer = round(ask);
        // No answer means stopped, so nothing is posted and the status is left alone.
        if (!answer)
            return;
        json::Array commands;
        for (auto& command : answer->commands)
            commands.push_back(std::move(command));
        // Built once, so every attempt carries the same id and content. An attempt that timed out
        // may have arrived all the same, so the office can get one reply twice.
        auto const body = json::Value(json::Object {{"agent", m_name}, {"commands", std::move(commands)},
            {"id", std::move(id)}, {"text", answer->text}, {"voice", m_name}});
        // Three attempts have two waits between them. With the default times an office that never
        // answers holds the line for about 3 x 45 + 2 x 2 = 139 seconds before the next ask.
        for (int attempt = 1; attempt <= REPLY_ATTEMPTS; ++attempt) {
            auto sent = http::send(with_line_key(
                json_request(m_base + "/line/reply", body, m_options.times.request_limit, m_stop), m_key));
            if (sent && success(sent->status))
                break;
            if (m_stop.stop_requested())
                return;
            if (attempt == REPLY_ATTEMPTS) {
                log::warn(LOG_TARGET, "office reply for {} could not be delivered", m_slug);
                break;
            }
            if (!m_options.sleep(m_options.times.reply_retry, m_stop))
                return;
        }
        // Reached after a given-up reply too. If the office is gone, the next poll finds out and
        // sets the status.
        status("online", ONLINE);
    }

    engine::SharedEngine m_engine;
    std::string m_slug;
    std::string m_name;
    std::string m_base;
    // A reference, so the options must outlive the Line; serve_line keeps its completed copy until
    // run() has returned.
    LineOptions const& m_options;
    std::stop_token m_stop;
    // Set by an accepted hello and cleared by a failed poll only; a reply that could not be
    // delivered leaves it as it is.
    bool m_online = false;
    std::optional<std::string> m_key;
};

// A running line as the loop knows it.
struct Running {
    // Name and address as they were at the start. The thread cannot take new ones, so a difference
    // from what is wanted means a new line.
    std::string name;
    std::string address;
    // Shared with the thread, which can outlive this entry once the loop has erased it.
    std::shared_ptr<std::stop_source> stop;
    std::shared_ptr<std::atomic<bool>> ended;
};

void stop_line(engine::Engine& engine, std::string const& slug, Running const& line)
{
    stop_and_remove(*engine.office_state, *line.stop, slug);
}

// Maps the slug of each agent that should have a line here to its office name. An empty map stops
// every running line; a disabled office and a failed listing both give one.
std::map<std::string, std::string> wanted_lines(engine::Engine const& engine, config::OfficeConfig const& office,
    std::string const& node_id)
{
    std::map<std::string, std::string> wanted;
    if (!office.enabled)
        return wanted;
    auto listed = agents::list_agents(engine.paths);
    if (!listed)
        return wanted;
    for (auto const& agent : *listed) {
        if (!agent.spec.office)
            continue;
        // A text such as "!?" has no letter or digit to make a name from, and its agent gets no
        // line.
        auto name = office_name(*agent.spec.office);
        if (name.empty())
            continue;
        // An agent whose home is another node is left out here. Without a home, or with an empty
        // one, it is wanted on whichever computer looks.
        if (agent.spec.home && !agent.spec.home->empty() && *agent.spec.home != node_id)
            continue;
        wanted[agent.slug] = std::move(name);
    }
    return wanted;
}

// Keeps the lines still wanted under the same name and address whose thread runs; the others are
// stopped, their status removed, and they wait in `stopping` until they have ended.
void retain_lines(std::map<std::string, Running>& running, std::map<std::string, std::string> const& wanted,
    std::string const& address, engine::Engine& engine, std::vector<std::shared_ptr<std::atomic<bool>>>& stopping)
{
    // Erasing the entry frees the slug, so a replacement can start in the same pass while the old
    // thread is still ending. An agent renamed from "ada" to "bob" fails the name test, is stopped
    // as "ada" and comes back as "bob".
    std::erase_if(running, [&](auto const& entry) {
        auto const& [slug, line] = entry;
        auto found = wanted.find(slug);
        bool keep = found != wanted.end() && found->second == line.name && line.address == address
            && !line.ended->load();
        if (!keep) {
            stop_line(engine, slug, line);
            stopping.push_back(line.ended);
        }
        return !keep;
    });
}

} // namespace

std::optional<std::string> line_key(engine::Engine const& engine)
{
    auto secrets = config::load_secrets(engine.paths.account_dir);
    if (!secrets)
        return std::nullopt;
    auto found = secrets->find(LINE_KEY_SECRET);
    if (found == secrets->end())
        return std::nullopt;
    // Trimmed so that a line break pasted along with the key does not get into the header.
    auto key = text::trim(found->second);
    if (key.empty())
        return std::nullopt;
    return std::string(key);
}

http::Request with_line_key(http::Request request, std::optional<std::string> const& key)
{
    if (key)
        request.headers.set(KEY_HEADER, *key);
    return request;
}

void serve_line(engine::SharedEngine const& engine, std::string const& slug, std::string const& name,
    std::string const& address, LineOptions const& options, std::stop_token const& stop)
{
    auto const complete = with_defaults(options);
    Line(engine, slug, name, address, complete, stop).run();
}

void line_loop(engine::SharedEngine const& engine, LineOptions const& options)
{
    auto const complete = with_defaults(options);
    std::map<std::string, Running> running;
    // Lines stopped and not ended yet.
    std::vector<std::shared_ptr<std::atomic<bool>>> stopping;
    while (true) {
        // Looked at once per pass, so retirement is noticed after the pass wait, 5 seconds by
        // default, and not at once.
        if (engine::is_retired(*engine)) {
            // The status entries stay: the Engine goes away with them.
            for (auto& [slug, line] : running) {
                // All lines are asked to stop before any is waited for, so they end side by side.
                // Those stopped in earlier passes are in the list already; rounds that were given
                // up are not waited for.
                line.stop->request_stop();
                stopping.push_back(line.ended);
            }
            // Each ends at its next wait; whoever stops the loop finds no line still talking.
            for (auto const& ended : stopping)
                while (!ended->load())
                    // Nothing stops this sleep; the flag is looked at again after it.
                    (void)complete.sleep(ENDED_LOOK, std::stop_token {});
            return;
        }
        config::OfficeConfig office;
        std::string node_id;
        {
            // The block ends the read access before agents are listed and threads started; the
            // rest of the pass works on the copies.
            auto config = engine->config.read();
            office = config->office;
            node_id = config->node.id;
        }
        auto wanted = wanted_lines(*engine, office, node_id);
        // Has to come before the starting below: a changed line would still hold its slug there,
        // be skipped, and get its replacement one pass later.
        retain_lines(running, wanted, office.address, *engine, stopping);
        std::erase_if(stopping, [](auto const& ended) { return ended->load(); });
        for (auto const& [slug, name] : wanted) {
            if (running.contains(slug))
                continue;
            // Each start gets a new stop source, because a stop once requested cannot be taken
            // back.
            Running line {name, office.address, std::make_shared<std::stop_source>(),
                std::make_shared<std::atomic<bool>>(false)};
            // Everything is captured by value, as the wanted map and the office settings of this
            // pass are gone long before the thread ends.
            auto started = spawn_detached("office-line",
                [engine, slug, name, address = office.address, options = complete, stop = line.stop,
                    ended = line.ended] {
                    serve_line(engine, slug, name, address, options, stop->get_token());
                    // The last step, after the Line is destroyed: the loop takes true to mean that
                    // this line talks to the office no more.
                    ended->store(true);
                });
            // A line that did not start counts as ended: the next pass tries again.
            if (!started)
                line.ended->store(true);
            running.emplace(slug, std::move(line));
        }
        // Nothing stops this sleep; the next pass looks at the Engine again after it.
        (void)complete.sleep(complete.times.pass, std::stop_token {});
    }
}

// The result only says whether the thread started; trouble with the office shows in the line
// states. The loop ends by the Engine's retirement and has no stop of its own.
Result<> start_line(engine::SharedEngine const& engine, LineOptions options)
{
    return spawn_detached("office-loop", [engine, options = std::move(options)] { line_loop(engine, options); });
}

} // namespace qlm::office
