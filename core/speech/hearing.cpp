/*
 * Turns a recording into text in the way the settings choose: a cloud service, a transcription
 * server, the voice engine or a shell command. transcribe is the entry and picks one function by
 * stt_kind; that function checks the settings it needs, does the work and gives back trimmed text.
 * The cloud services and the server go through detail::json_answer, so a bad status ends there as
 * an error. The command instead gets the recording as a file in a folder of its own, removed when
 * the run ends, and its standard output is the text. No state is kept between calls.
 */
#include "core/speech/requests.hpp"
#include "core/speech/speech.hpp"

#include "core/base/encoding.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/process/process.hpp"
#include "core/util/hub_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace qlm::speech {

namespace {

using detail::AZURE_REGION;
using detail::fail;
using detail::filled;

constexpr char HEARING_NOT_SET_UP[] = "Hearing is not set up yet. Choose how it works in Settings › Voice.";

std::string trimmed(std::string_view text)
{
    return std::string(text::trim(text));
}

// Two settings have another meaning here: stt_url holds the region and stt_model the language,
// "en-US" when unset or empty. The recording is posted whole; read_wav serves to refuse other
// formats and to find the sample rate for the content type.
Result<std::string> azure(Recording const& recording, config::SpeechConfig const& settings, config::Secrets const& secrets)
{
    auto const access = detail::microsoft_access(
        runtime::Base::AzureStt, settings.stt_secret, settings.stt_url, secrets, detail::AZURE_KEY, AZURE_REGION);
    if (!access)
        return std::unexpected(access.error());
    auto const language = filled(settings.stt_model).value_or("en-US");
    auto wav = read_wav(recording.bytes);
    if (!wav)
        return std::unexpected(fail("Microsoft needs a WAV recording, and this one is not."));
    http::Request request {.method = "POST",
        .url = fmt::format("{}/speech/recognition/conversation/cognitiveservices/v1?language={}", access->base,
            media::query_encode(language)),
        .headers = {{"Ocp-Apim-Subscription-Key", access->key},
            {"content-type", fmt::format("audio/wav; codecs=audio/pcm; samplerate={}", wav->sample_rate)},
            {"accept", "application/json"}},
        .body = std::move(wav->wav),
        .options = http_client()};
    auto const answer = detail::json_answer("Microsoft", request);
    if (!answer)
        return std::unexpected(answer.error());
    return trimmed(detail::text_member(*answer, "DisplayText"));
}

// Unlike azure, this sends only the samples of the data chunk, base64-encoded inside the JSON
// body, with the rate from the WAV header beside them. stt_model is the language here too.
Result<std::string> google(Recording const& recording, config::SpeechConfig const& settings, config::Secrets const& secrets)
{
    auto const key = resolve_secret(settings.stt_secret, secrets);
    if (!key)
        return std::unexpected(fail("The Google Cloud key is not stored. Paste it in Settings › Voice."));
    auto const wav = read_wav(recording.bytes);
    if (!wav)
        return std::unexpected(fail("Google needs a WAV recording, and this one is not."));
    auto const language = filled(settings.stt_model).value_or("en-US");
    json::Object body {
        {"config",
            json::Object {{"encoding", "LINEAR16"}, {"sampleRateHertz", wav->sample_rate}, {"languageCode", language},
                {"enableAutomaticPunctuation", true}}},
        {"audio", json::Object {{"content", encoding::base64_encode(wav->pcm)}}},
    };
    http::Request request {.method = "POST",
        .url = fmt::format(
            "{}/v1/speech:recognize?key={}", runtime::base_address(runtime::Base::GoogleStt), media::query_encode(*key)),
        .headers = {{"content-type", "application/json"}},
        .body = json::to_string(json::Value(std::move(body))),
        .options = http_client()};
    auto const answer = detail::json_answer("Google", request);
    if (!answer)
        return std::unexpected(answer.error());
    // The transcript may come in several results, and the first alternative of each is taken:
    // "Hello there." and "How are you?" become "Hello there. How are you?". Results without
    // alternatives are skipped, and no results at all give an empty text.
    std::vector<std::string> pieces;
    if (auto const* results = (*answer)["results"].as_array()) {
        for (auto const& result : *results) {
            auto const* alternatives = result["alternatives"].as_array();
            if (alternatives == nullptr || alternatives->empty())
                continue;
            if (auto transcript = (*alternatives)[0]["transcript"].as_string())
                pieces.emplace_back(*transcript);
        }
    }
    return trimmed(fmt::format("{}", fmt::join(pieces, " ")));
}

// The bytes go out as they came, under their own content type, so the recording need not be WAV.
// Here stt_model does name a model.
Result<std::string> deepgram(Recording const& recording, config::SpeechConfig const& settings, config::Secrets const& secrets)
{
    auto const key = resolve_secret(settings.stt_secret, secrets);
    if (!key)
        return std::unexpected(fail("The Deepgram key is not stored. Paste it in Settings › Voice."));
    auto const model = filled(settings.stt_model).value_or("nova-3");
    http::Request request {.method = "POST",
        .url = fmt::format("{}/v1/listen?model={}&smart_format=true", runtime::base_address(runtime::Base::Deepgram),
            media::query_encode(model)),
        .headers = {{"authorization", "Token " + *key}, {"content-type", std::string(recording.content_type)}},
        .body = std::string(recording.bytes),
        .options = http_client()};
    auto const answer = detail::json_answer("Deepgram", request);
    if (!answer)
        return std::unexpected(answer.error());
    // Walks to results.channels[0].alternatives[0] by pointer, without copying, so answer must
    // outlive at. A missing or empty list on the way gives an empty text, not an error.
    json::Value const* at = &(*answer)["results"];
    for (auto const* list : {"channels", "alternatives"}) {
        auto const* items = (*at)[list].as_array();
        if (items == nullptr || items->empty())
            return std::string();
        at = &(*items)[0];
    }
    return trimmed(detail::text_member(*at, "transcript"));
}

// type "/" subtype, each a token, then parameters.
bool is_media_type(std::string_view type)
{
    auto const is_token = [](std::string_view part) {
        return !part.empty() && std::ranges::all_of(part, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
        });
    };
    // Only what stands before the first ";" is tested, or the whole text when there is none:
    // "audio/webm;codecs=opus" is judged as "audio/webm". "audio/" fails for its empty subtype,
    // and "a/b/c" because a token holds no slash.
    auto const essence = text::trim(type.substr(0, type.find(';')));
    auto const slash = essence.find('/');
    return slash != std::string_view::npos && is_token(essence.substr(0, slash)) && is_token(essence.substr(slash + 1));
}

// A file name or folder path the shell reads as one plain word.
bool inert(std::string_view text, bool slashes)
{
    // Spaces, quotes, "$", braces and non-ASCII bytes all fail, and so does an empty text:
    // "rec-1.wav" passes, "my rec.wav" does not. Slashes are let through for folder paths only.
    return !text.empty() && std::ranges::all_of(text, [slashes](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
            || c == '-' || (slashes && c == '/');
    });
}

std::string quoted_name(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '\r' || c == '\n')
            out += '\\';
        out += c;
    }
    return out;
}

// Serves two protocols with one multipart body. With whisper set, it posts to /inference and
// leaves out the model field; otherwise it posts to the OpenAI path, where openai_address adds
// "/v1" if the base lacks it.
Result<std::string> openai_protocol(
    Recording const& recording, config::SpeechConfig const& settings, config::Secrets const& secrets, bool whisper)
{
    if (!settings.stt_url)
        return std::unexpected(fail("no transcription server URL set"));
    auto const base = detail::without_trailing_slashes(*settings.stt_url);
    if (!is_media_type(recording.content_type))
        return std::unexpected(Error(fmt::format("invalid media type for the file part: {}", recording.content_type),
            ErrorKind::InvalidInput));
    // The boundary must not occur inside the recording, or the file part would end early; a fresh
    // UUID makes that practically impossible.
    auto const boundary = "qlm-" + ids::new_uuid_v4();
    std::string body;
    // Leaves the header line open, so that the file part can still append its file name. field
    // closes it with the blank line that must stand between a part's headers and its value.
    auto const part_head = [&](std::string_view name) {
        body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary, name);
    };
    part_head("file");
    body += fmt::format("; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n", quoted_name(recording.file_name),
        recording.content_type);
    body += recording.bytes;
    body += "\r\n";
    auto const field = [&](std::string_view name, std::string_view value) {
        part_head(name);
        body += fmt::format("\r\n\r\n{}\r\n", value);
    };
    field("response_format", "json");
    if (!whisper)
        field("model", settings.stt_model.value_or("whisper-1"));
    // The two dashes after the boundary mark the end of the whole body rather than the start of
    // another part.
    body += fmt::format("--{}--\r\n", boundary);

    http::Request request {.method = "POST",
        .url = whisper ? base + "/inference" : detail::openai_address(base, "/audio/transcriptions"),
        .headers = {{"content-type", "multipart/form-data; boundary=" + boundary}},
        .body = std::move(body),
        .options = http_client()};
    // The key is optional: when the secret is unset or cannot be resolved, the request goes out
    // without an authorization header.
    if (auto key = resolve_secret(settings.stt_secret, secrets))
        request.headers.add("authorization", "Bearer " + *key);
    auto const answer = detail::json_answer("transcription server", request);
    if (!answer)
        return std::unexpected(answer.error());
    return trimmed(detail::text_member(*answer, "text"));
}

// Calls http::send itself instead of json_answer: the status is not looked at, and the engine's
// own "error" text becomes the message of the failure.
Result<std::string> engine_hearing(Recording const& recording, config::SpeechConfig const& settings,
    EngineAccess const& engine, HearingLimits const& limits)
{
    auto const model = filled(settings.stt_model).value_or("small");
    // Redirects are not followed, so the token header is not carried on to another address. The
    // time limit is the caller's, not the 180 seconds of http_client.
    http::Request request {.method = "POST",
        .url = fmt::format("{}/stt?model={}", engine.base_url, media::query_encode(model)),
        .headers = {{media::ENGINE_TOKEN_HEADER, engine.token}, {"content-type", std::string(recording.content_type)}},
        .body = std::string(recording.bytes),
        .options = {.total_timeout = limits.engine, .follow_redirects = false}};
    auto response = http::send(request);
    if (!response)
        return std::unexpected(
            Error(fmt::format("the voice engine did not answer: {}", response.error().message()), response.error().kind()));
    auto answer = json::parse(response->body);
    if (!answer)
        return std::string();
    if (auto error = (*answer)["error"].as_string())
        return std::unexpected(Error(std::string(*error), ErrorKind::Other));
    return trimmed(detail::text_member(*answer, "text"));
}

// The folder of one command run, removed with everything in it when the run ends.
class RunFolder {
public:
    explicit RunFolder(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    // A copy would remove the folder while the other object still uses it.
    RunFolder(RunFolder const&) = delete;
    RunFolder& operator=(RunFolder const&) = delete;
    ~RunFolder()
    {
        // The error-code form keeps remove_all from reporting a failure by exception, which must
        // not leave a destructor; a failed removal is ignored.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The path ends up unquoted in a shell line, so a temporary folder whose path holds a space, for
// example, is passed over for "/tmp".
std::filesystem::path temporary_root()
{
    std::error_code error;
    auto root = std::filesystem::temp_directory_path(error);
    if (error || !inert(root.string(), true))
        return "/tmp";
    return root;
}

// What is kept of each of a command's outputs.
constexpr std::size_t MAX_COMMAND_OUTPUT = 16 * 1024 * 1024;

// Writes the recording into a fresh folder, puts its path into the configured line, runs that in a
// shell and returns what it printed. limits.command covers both the run and the wait for its
// remaining output.
Result<std::string> command(Recording const& recording, config::SpeechConfig const& settings, HearingLimits const& limits)
{
    if (!settings.stt_command)
        return std::unexpected(fail("no transcription command set"));
    // "." and ".." consist of permitted characters but name folders, so they are refused
    // separately.
    if (!inert(recording.file_name, false) || recording.file_name == "." || recording.file_name == "..")
        return std::unexpected(fail(fmt::format("the recording's file name \"{}\" may hold only ASCII letters, digits "
                                                "and \"._-\"",
            recording.file_name)));
    auto const root = temporary_root();
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error)
        return std::unexpected(Error::from_error_code(error, root.string()));
    auto const folder_path = root / ("qlm-stt-" + ids::new_uuid_v4());
    // create_directory gives false for a folder that already exists, so a run never takes over,
    // and later deletes, a folder it did not make.
    if (!std::filesystem::create_directory(folder_path, error) || error)
        return std::unexpected(Error::from_error_code(error, folder_path.string()));
    // From here on every return removes the folder. process is declared later and therefore
    // destroyed first.
    RunFolder folder(folder_path);
    // Access is narrowed to the owner before the recording is written into the folder.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all, error);
    if (error)
        return std::unexpected(Error::from_error_code(error, folder.path().string()));

    auto const file = folder.path() / std::string(recording.file_name);
    {
        std::ofstream out(file, std::ios::binary);
        out.write(recording.bytes.data(), static_cast<std::streamsize>(recording.bytes.size()));
        // Closing flushes the buffer, and a full disk may show only then, so the stream is tested
        // afterwards. It also means the command finds the whole file.
        out.close();
        if (!out)
            return std::unexpected(Error(fmt::format("{}: the recording could not be written", file.string()), ErrorKind::Io));
    }

    std::string line = *settings.stt_command;
    constexpr std::string_view placeholder = "{file}";
    auto const path = file.string();
    // Every placeholder is replaced: "tool {file} -o {file}.txt" gets the path twice. The search
    // goes on behind the inserted path, so inserted text is not searched again. The path needs no
    // quotes, since the root, the UUID and the file name hold only characters the shell takes
    // literally.
    for (auto at = line.find(placeholder); at != std::string::npos; at = line.find(placeholder, at + path.size()))
        line.replace(at, placeholder.size(), path);

    // The output callbacks keep references to the mutex and both texts, so these are declared
    // before process and outlive it.
    std::mutex output_mutex;
    std::string out;
    std::string err;
    auto const collect = [&](std::string& into) {
        return [&output_mutex, &into](OutputLine piece) {
            std::lock_guard lock(output_mutex);
            // The length is tested before a piece is added, and once the cap is reached further
            // pieces are dropped while the command runs on.
            if (into.size() >= MAX_COMMAND_OUTPUT)
                return; // a runaway command costs no more memory than this
            into += piece.text;
            // A partial piece gets no line break, so that a line delivered in parts is joined
            // again: a partial "Hel" and then "lo" give "Hello" and one line break.
            if (!piece.partial)
                into += '\n';
        };
    };
    auto options = ProcessOptions::shell(std::move(line));
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    options.on_stdout_line = collect(out);
    options.on_stderr_line = collect(err);
    auto process = Process::create(std::move(options));
    if (!process)
        return std::unexpected(process.error());
    auto const started = std::chrono::steady_clock::now();
    auto ended = process->wait_for(limits.command);
    if (!ended)
        return std::unexpected(ended.error());
    // There are two levels here: a failed ended means that waiting itself went wrong, an empty
    // value inside it that the time ran out with the command still running.
    if (!*ended) {
        (void)process->terminate(limits.command_grace); // the run fails either way
        return std::unexpected(Error("deadline has elapsed", ErrorKind::Timeout));
    }
    // The output gets only what the run left of the limit: with 60 seconds allowed and 12 used, 48
    // remain. The max below turns an overrun into no wait at all.
    auto const left = limits.command - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // A child left in the background may hold the outputs open: what came until then is the answer.
    (void)process->wait_output_end(std::max(left, std::chrono::milliseconds(0)));
    // If the wait for the output ran out, pieces may still be arriving, so both texts are read
    // under the lock.
    std::lock_guard lock(output_mutex);
    // On failure the standard error text becomes the message and the standard output is dropped;
    // on success it is the other way round.
    if (!(*ended)->success())
        return std::unexpected(
            Error(fmt::format("transcription command failed: {}", text::trim(err)), ErrorKind::Other));
    return trimmed(out);
}

} // namespace

Result<std::string> transcribe(Recording const& recording, config::SpeechConfig const& settings,
    config::Secrets const& secrets, EngineAccess const& engine, HearingLimits const& limits)
{
    // An unset kind becomes an empty string, which matches none of the names below, so it ends in
    // the same message as an unknown kind.
    auto const kind = settings.stt_kind.value_or("");
    if (kind == "azure")
        return azure(recording, settings, secrets);
    if (kind == "google")
        return google(recording, settings, secrets);
    if (kind == "deepgram")
        return deepgram(recording, settings, secrets);
    if (kind == "openai-compat" || kind == "whisper-server")
        return openai_protocol(recording, settings, secrets, kind == "whisper-server");
    if (kind == "command")
        return command(recording, settings, limits);
    if (kind == "engine")
        return engine_hearing(recording, settings, engine, limits);
    return std::unexpected(fail(HEARING_NOT_SET_UP));
}

} // namespace qlm::speech
