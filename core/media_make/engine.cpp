/*
 * Keeps a local Python engine process running and makes media files with it. make_local checks the
 * settings, has ensure_engine start the process if needed, posts the request to the route named
 * after the kind and returns the path the engine wrote to; take_bytes or open_bytes later turns
 * that path into content and removes the file. Requests carry a token that start_engine creates
 * and hands to the process through its environment. That token and the start under way sit in one
 * process-wide record behind a mutex.
 */
#include "core/media_make/make.hpp"

#include "core/base/encoding.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/fs.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/runners/runners.hpp"
#include "core/runtime/runtime.hpp"
#include "core/scripts/scripts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

namespace qlm::media {

namespace stdfs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr auto HEALTH_LIMIT = 3s;
constexpr auto STATUS_LIMIT = 5s;
constexpr auto HAVE_LIMIT = 20s;
// With the usual gap of 500 ms this allows 60 s of sleeping. Health checks that hang add up to 3 s
// each, so the longest wait is about 7 minutes.
constexpr int MAX_PROBES = 120;
// 40 looks 50 ms apart give a dying process 2 s to be noticed.
constexpr int DEATH_LOOKS = 40;
constexpr auto DEATH_LOOK_GAP = 50ms;
constexpr char NOT_INSTALLED[]
    = "Making pictures, video and music is not installed yet on this computer (not-installed:engine).";

// The engine's token and the start under way, process-wide: one engine serves every Engine.
struct EngineStart {
    // Guards the other members. It is held just while they are read or changed, not during a
    // start, because building a request takes it too.
    std::mutex mutex;
    std::string token;
    // Read only while `starting` is true. Afterwards it still holds the last outcome, which nobody
    // consults.
    std::shared_future<Result<>> running;
    bool starting = false;
};

EngineStart& engine_start()
{
    // Allocated and not deleted, so threads still running at process exit can lock the mutex after
    // static objects are destroyed.
    static auto* start = new EngineStart;
    return *start;
}

// The pause between health probes. The variable counts only if the whole text is a number of 0 or
// more: "50" gives 50 ms, while "50ms", "-1" and an empty text leave the default.
std::chrono::milliseconds probe_gap()
{
    if (char const* set = std::getenv("QLM_ENGINE_POLL_MS")) {
        char* end = nullptr;
        auto const ms = std::strtol(set, &end, 10);
        if (end != set && *end == '\0' && ms >= 0)
            return std::chrono::milliseconds(ms);
    }
    return 500ms;
}

// Builds a request with the token current at this moment; one built before a restart keeps the old
// token. Redirects stay off, so the request and its token header are not carried on to another
// address.
http::Request engine_request(std::string method, std::string_view path, std::chrono::milliseconds limit)
{
    http::Request request;
    request.method = std::move(method);
    request.url = engine_base_url() + std::string(path);
    request.options.total_timeout = limit;
    request.options.follow_redirects = false;
    request.headers.set(ENGINE_TOKEN_HEADER, engine_token());
    return request;
}

// Tells that the engine answers, which a running process alone does not: it may still be loading.
bool healthy()
{
    auto answer = http::send(engine_request("GET", "/health", HEALTH_LIMIT));
    return answer && answer->status >= 200 && answer->status <= 299;
}

// Joins up to five log lines, newest first: a log of a, b, c becomes "c | b | a".
std::string started_log(std::vector<std::string> const& log)
{
    std::vector<std::string> lines;
    for (auto it = log.rbegin(); it != log.rend() && lines.size() < 5; ++it)
        lines.push_back(*it);
    return fmt::format("{}", fmt::join(lines, " | "));
}

// Replaces any running engine with a new one and waits until it answers. Callers go through
// ensure_engine, which keeps two starts from overlapping.
Result<> start_engine(engine::Engine const& engine)
{
    auto const token = ids::new_uuid_v4();
    {
        // Stored before the process starts, because the probes below read it through engine_token
        // and must send the same token the process gets in its environment.
        std::lock_guard lock(engine_start().mutex);
        engine_start().token = token;
    }
    // The node writes the script once it answers; a start in its first moments must not outrun it.
    training::write_scripts(engine.paths);
    auto const runner = engine_runner(engine.paths, token);
    // An engine left from before holds an older token and the same port, so it has to go first.
    runners::stop(*engine.runners, runners::MEDIA_ENGINE);
    QLM_TRY(runners::start(*engine.runners, runner));
    auto const gap = probe_gap();
    for (int probe = 0; probe < MAX_PROBES; ++probe) {
        std::this_thread::sleep_for(gap);
        // Looking at the process before asking for its health ends the wait at once when it has
        // died, and its log then explains why.
        auto const status = runners::status(*engine.runners, runners::MEDIA_ENGINE);
        if (!status.running)
            return fail("The engine stopped while starting: " + started_log(status.log));
        if (healthy())
            return {};
    }
    return fail("The engine did not start in time.", ErrorKind::Timeout);
}

std::string utc_stamp()
{
    auto const now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts {};
    ::gmtime_r(&now, &parts);
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
        parts.tm_hour, parts.tm_min, parts.tm_sec);
}

struct KindFacts {
    std::string_view file_type;
    std::string_view mime;
    std::string_view missing_noun;
};

KindFacts facts_of(std::string_view kind)
{
    if (kind == "image")
        return {"png", "image/png", "pictures"};
    if (kind == "video")
        return {"mp4", "video/mp4", "video"};
    // Any other kind lands here. make_local lets through only image, video and music, so there
    // this means music.
    return {"wav", "audio/wav", "music"};
}

// The engine must already be running, since it is asked first; the size on disk is then a second
// test. A failed request, an unreadable answer or a "have" that is not true all count as absent.
bool model_is_present(config::DataPaths const& paths, std::string_view kind, MediaModel const& model)
{
    // The model name is encoded because it can hold a slash: "org/model" is sent as "org%2Fmodel".
    auto answer = http::send(engine_request("GET",
        fmt::format("/have?kind={}&model={}", kind, encoding::percent_encode(model.repo, "-._~")),
        HAVE_LIMIT));
    if (!answer)
        return false;
    auto parsed = json::parse(answer->body);
    if (!parsed || !parsed->is_object() || (*parsed)["have"].as_bool() != true)
        return false;
    // Without a listed size there is nothing to compare, so the engine's answer decides alone.
    if (model.size_gb <= 0)
        return true;
    // Asks for 85% of the listed size, counting a GB as a billion bytes: a model listed at 10 GB
    // needs 8.5 billion bytes on disk. This leaves room for rounded sizes but still catches a
    // download that stopped early.
    return static_cast<double>(model_disk_size(paths, model.repo))
        >= static_cast<double>(model.size_gb) * 850'000'000.0;
}

// What the node decides in a make body: a request never replaces them.
constexpr std::string_view NODE_MEMBERS[] = {"model", "out", "allow", "fp16_variant"};

} // namespace

// Hands over the content once: held bytes are moved out, and a file is removed after it was read.
// If reading fails, the path stays in place.
Result<std::string> take_bytes(MadeFile& made)
{
    if (made.file.empty())
        return std::move(made.bytes);
    auto bytes = fs::read_file(made.file);
    if (!bytes)
        return fail("the engine reported success but wrote no file", ErrorKind::NotFound);
    std::error_code ignored;
    // The content is already in memory, so a file that cannot be removed does not fail the call.
    stdfs::remove(made.file, ignored);
    made.file.clear();
    return bytes;
}

// Like take_bytes, but a file is read piece by piece instead of being loaded whole. The reader
// then owns the content, and `made` no longer has it.
Result<MadeBytes> open_bytes(MadeFile& made)
{
    MadeBytes reader;
    if (made.file.empty()) {
        reader.m_held = std::move(made.bytes);
        return reader;
    }
    auto file = fs::File::open_read(made.file);
    if (!file)
        return fail("the engine reported success but wrote no file", ErrorKind::NotFound);
    reader.m_file.emplace(std::move(*file));
    std::error_code ignored;
    // Removed only after opening: on POSIX systems an open file stays readable without its name,
    // and its space is freed once the reader closes it.
    stdfs::remove(made.file, ignored);
    made.file.clear();
    return reader;
}

Result<std::size_t> MadeBytes::read(std::span<char> room)
{
    if (m_file)
        return m_file->read_full(room);
    // Held bytes are given out from m_at onwards, and 0 means the end: 10 bytes read with room for
    // 4 come as 4, 4, 2 and then 0.
    auto const take = std::min(room.size(), m_held.size() - m_at);
    std::memcpy(room.data(), m_held.data() + m_at, take);
    m_at += take;
    return take;
}

std::string engine_token()
{
    std::lock_guard lock(engine_start().mutex);
    return engine_start().token;
}

std::map<std::string, std::string> engine_env(config::DataPaths const& paths, std::string const& token)
{
    std::map<std::string, std::string> env {{"PYTHONUNBUFFERED", "1"}, {"QLM_ENGINE_TOKEN", token}};
    // The Hugging Face token is optional. If the secrets cannot be loaded, or the entry is missing
    // or blank, the engine is started without HF_TOKEN being set here.
    if (auto secrets = config::load_secrets(paths.account_dir)) {
        auto const found = secrets->find("huggingface_token");
        if (found != secrets->end()) {
            auto const trimmed = text::trim(found->second);
            if (!trimmed.empty())
                env.emplace("HF_TOKEN", std::string(trimmed));
        }
    }
    return env;
}

// The token is part of the environment, so the result fits one start only and start_engine builds
// a new one each time.
config::RunnerConfig engine_runner(config::DataPaths const& paths, std::string const& token)
{
    config::RunnerConfig runner;
    runner.id = std::string(runners::MEDIA_ENGINE);
    runner.name = "Images, video, music and voice engine";
    runner.command = runtime::engine_python(paths.data_root).string();
    runner.args = {(paths.data_root / "scripts" / "qlm-media.py").string(), "--port", std::to_string(ENGINE_PORT),
        "--models", media_dir(paths).string(), "--voices", voices_dir(paths).string()};
    runner.env = engine_env(paths, token);
    runner.autostart = false;
    runner.health_url = engine_base_url() + "/health";
    runner.description = "Started by the app when an agent makes media or voice is used.";
    return runner;
}

// Returns once an engine answers or its start has failed. Of several callers at the same time one
// leads and starts it, and the others wait for that outcome.
Result<> ensure_engine(engine::Engine const& engine)
{
    std::error_code error;
    // Only whether the program can be looked at matters, told by `error`.
    (void)stdfs::status(runtime::engine_python(engine.paths.data_root), error);
    if (error)
        return fail(ENGINE_MISSING, ErrorKind::NotFound);
    // The process is checked first, which spares an HTTP request when there is none. Both must
    // hold, as a process can run without answering yet.
    if (runners::running(*engine.runners, runners::MEDIA_ENGINE) && healthy())
        return {};

    auto& start = engine_start();
    std::shared_future<Result<>> outcome;
    std::promise<Result<>> mine;
    bool leads = false;
    {
        // Looking at `starting` and publishing the future happen under one lock, so two callers
        // cannot both become the leader.
        std::lock_guard lock(start.mutex);
        if (start.starting) {
            outcome = start.running;
        } else {
            start.starting = true;
            start.running = mine.get_future().share();
            outcome = start.running;
            leads = true;
        }
    }
    // Waiting happens outside the lock, because the leader needs that same mutex to store the
    // token and to finish.
    if (!leads) {
        // Another call is starting it: its outcome, then the engine's own word.
        auto const started = outcome.get();
        if (runners::running(*engine.runners, runners::MEDIA_ENGINE) && healthy())
            return {};
        // A start that succeeded but whose engine no longer answers is reported as a timeout; a
        // failed start passes on the leader's error.
        return started ? Result<>(fail("The engine did not start in time.", ErrorKind::Timeout)) : started;
    }
    auto result = start_engine(engine);
    {
        // Cleared before the outcome is released, so a waiter that wakes and tries again begins a
        // new start instead of joining the finished one.
        std::lock_guard lock(start.mutex);
        start.starting = false;
    }
    mine.set_value(result);
    return result;
}

// An engine that is not running or sends something other than JSON reads as "idle", so callers get
// no error from here.
json::Value engine_download_status()
{
    auto answer = http::send(engine_request("GET", "/download/status", STATUS_LIMIT));
    if (answer) {
        if (auto parsed = json::parse(answer->body))
            return std::move(parsed).value();
    }
    return json::Object {{"status", "idle"}};
}

std::string_view kind_noun(std::string_view kind)
{
    if (kind == "image")
        return "picture";
    if (kind == "video")
        return "clip";
    return "track";
}

// Words a failed make for the user. A timeout is told apart by its kind; otherwise the process
// itself shows whether the engine crashed or just could not be reached.
std::string engine_make_error(
    engine::Engine const& engine, std::string_view kind, std::uint64_t limit_secs, Error const& error)
{
    auto const noun = kind_noun(kind);
    if (error.kind() == ErrorKind::Timeout)
        return fmt::format("Making the {} took longer than the time limit of {} minutes, so it was stopped. The engine "
                           "may still be loading the model; try again in a minute, or raise the time limit under "
                           "Advanced in Settings › Picture, video, music.",
            noun, limit_secs / 60);
    // An engine that dies mid-make drops the connection before its end can be seen: a moment's
    // grace tells a crash from a connection that failed.
    auto status = runners::status(*engine.runners, runners::MEDIA_ENGINE);
    for (int look = 0; status.running && look < DEATH_LOOKS; ++look) {
        std::this_thread::sleep_for(DEATH_LOOK_GAP);
        status = runners::status(*engine.runners, runners::MEDIA_ENGINE);
    }
    if (status.running) {
        auto const& chain = error.chain();
        // The last link of the error chain is added as detail. A chain of one link adds nothing.
        std::string detail = chain.size() > 1 ? chain.back() : std::string();
        return fmt::format("The engine could not be reached while making the {}{}. Try again; if it keeps happening, "
                           "restart the app.",
            noun, detail.empty() ? std::string() : " (" + detail + ")");
    }
    std::vector<std::string> tail;
    // Walks back from the newest line but inserts at the front, so up to four lines that are not
    // blank keep their reading order.
    for (auto it = status.log.rbegin(); it != status.log.rend() && tail.size() < 4; ++it) {
        if (!text::trim(*it).empty())
            tail.insert(tail.begin(), *it);
    }
    return fmt::format("The engine stopped while making the {}. Its last words were: {}", noun,
        tail.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(tail, " ")));
}

// Settings are checked before the engine is started, so a missing choice costs no start. The check
// for the downloaded model has to come later, because the running engine answers it.
Result<MadeFiles> make_local(engine::Engine const& engine, std::string_view kind, json::Value const& request)
{
    // The path of the request is the kind itself: no other text may reach the engine's other routes.
    if (kind != "image" && kind != "video" && kind != "music")
        return fail("unknown kind " + std::string(kind), ErrorKind::InvalidInput);
    config::MediaConfig media;
    {
        // Works on a copy, so access to the shared configuration ends before the long wait for the
        // engine.
        auto config = engine.config.read();
        media = clone_media_config(config->media);
    }
    auto const& model_id = model_setting(media, kind);
    if (!model_id)
        return fail(fmt::format("No {} model chosen yet. Choose one in Settings › Picture, video, music.", kind),
            ErrorKind::InvalidInput);
    auto const catalogue = model_catalog(media);
    auto const chosen = std::ranges::find(catalogue, *model_id, &MediaModel::id);
    if (chosen == catalogue.end())
        return fail(fmt::format("The chosen {} model ({}) is no longer in the list. Choose another in Settings › "
                                "Picture, video, music.",
                        kind, *model_id),
            ErrorKind::InvalidInput);
    if (auto started = ensure_engine(engine); !started) {
        // Recognised by its text, so ensure_engine has to return ENGINE_MISSING unchanged for the
        // user to see the message about installing.
        if (started.error().message() == ENGINE_MISSING)
            return fail(NOT_INSTALLED, ErrorKind::NotFound);
        return fail(std::move(started).error());
    }
    auto const out_dir = engine.paths.data_root / "tmp";
    QLM_TRY(fs::create_folders(out_dir));
    auto const facts = facts_of(kind);
    // A fresh id for each make keeps makes running side by side from writing to one file.
    auto const out = out_dir / fmt::format("{}-{}.{}", kind, ids::new_uuid_v4(), facts.file_type);

    json::Array allow;
    for (auto const& pattern : chosen->allow)
        allow.push_back(pattern);
    json::Object body {
        {"model", chosen->repo},
        {"out", out.string()},
        {"allow", std::move(allow)},
        {"fp16_variant", chosen->fp16_variant},
    };
    // Members of the request are merged over the body except those the node decides: a request
    // with "prompt" and "out" adds its prompt, while "out" stays the path chosen above.
    if (auto const* members = request.as_object()) {
        for (auto const& member : *members) {
            if (std::ranges::find(NODE_MEMBERS, member.key.view()) == std::end(NODE_MEMBERS))
                body.insert_or_assign(member.key.view(), member.value);
        }
    }
    // Music gets a prompt put together from tags and lyrics, replacing any prompt in the request:
    // tags "jazz" and lyrics "la la" give "jazz. la la", and without lyrics just "jazz".
    if (kind == "music") {
        std::string prompt(request["tags"].as_string().value_or(""));
        if (auto lyrics = request["lyrics"].as_string(); lyrics && !lyrics->empty())
            prompt += ". " + std::string(*lyrics);
        body.insert_or_assign("prompt", std::move(prompt));
    }

    if (!model_is_present(engine.paths, kind, *chosen))
        return fail(fmt::format("{} is chosen for {} but is not downloaded yet. Press Download on its card in Settings "
                                "› Picture, video, music, then ask again.",
                        chosen->label, facts.missing_noun),
            ErrorKind::InvalidInput);

    auto const limit = make_limit_secs(media);
    auto post = engine_request("POST", "/" + std::string(kind), std::chrono::seconds(limit));
    post.headers.set("content-type", "application/json");
    post.body = json::to_string(json::Value(std::move(body)));
    auto answer = http::send(post);
    if (!answer)
        return fail(engine_make_error(engine, kind, limit, answer.error()), answer.error().kind());
    // Only an error named in the answer stops here. An answer that is not JSON is passed over, and
    // the file on disk decides.
    if (auto parsed = json::parse(answer->body)) {
        if (auto error = (*parsed)["error"].as_string())
            return fail(std::string(*error), ErrorKind::Http);
    }
    std::error_code error;
    // symlink_status does not follow links, so a link at this path does not count as the finished
    // file.
    if (stdfs::symlink_status(out, error).type() != stdfs::file_type::regular)
        return fail("the engine reported success but wrote no file", ErrorKind::NotFound);
    MadeFiles made;
    // The bytes stay empty and the path is set, which tells take_bytes and open_bytes to read from
    // disk. The name shown carries the time, while the file on disk keeps its id.
    made.push_back(MadeFile {fmt::format("{}-{}.{}", kind, utc_stamp(), facts.file_type), std::string(facts.mime), {}, out});
    return made;
}

} // namespace qlm::media
