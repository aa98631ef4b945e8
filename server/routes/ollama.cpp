/*
 * Turns requests about models into calls to an Ollama server or to the Ollama program. Pull, show
 * and delete first resolve the provider to a base address and then send a JSON request to it.
 * Derive and import check their input, compose a Modelfile and hand it to the create command. A
 * pull is relayed as an event stream, with PullFrames holding back unfinished lines between
 * pieces. Errors found before that stream starts become ordinary error responses; later ones
 * travel inside it as a frame.
 */
#include "server/routes/ollama.hpp"

#include "core/base/text.hpp"
#include "core/config/data_dir.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/models/provider_test.hpp"
#include "core/providers/ollama_create.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/models.hpp"
#include "server/http/sse.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

namespace qlm::api {

namespace {

// Six hours (6 * 3600), since a pull lasts as long as the download of the model.
constexpr unsigned PULL_LIMIT_SECONDS = 21'600;
constexpr unsigned SHORT_LIMIT_SECONDS = 30;
constexpr char DEFAULT_PROVIDER[] = "ollama";

// Builds a JSON request whose time limit comes from the client options for the given seconds.
// "model" is written last, so it replaces a member of that name in extra.
http::Request ollama_request(
    std::string method, std::string url, std::string_view model, json::Object extra, unsigned seconds)
{
    extra.insert_or_assign("model", model);
    http::Request request {.method = std::move(method),
        .url = std::move(url),
        .body = json::to_string(extra),
        .options = models::client(seconds)->options};
    request.headers.add("content-type", "application/json");
    return request;
}

// The answer, or the client's error, or the refusal of an error status.
Result<http::Response> send_checked(http::Request const& request)
{
    auto answer = QLM_TRY(http::send(request));
    if (answer.status >= 400 && answer.status <= 599)
        return fail(http::status_error(answer.status, request.url));
    return answer;
}

// Either character counts, so a lone carriage return is refused as well as a line feed.
bool holds_line_break(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// What goes on the Ollama program's command line and into the Modelfile's lines: a name that
// begins with "-" would be read as an option, a line break would start a Modelfile line of its own.
Result<> check_new_name(std::string_view what, std::string_view name)
{
    if (name.starts_with('-'))
        return failf(ErrorKind::InvalidInput, "the {} cannot begin with \"-\"", what);
    if (holds_line_break(name))
        return failf(ErrorKind::InvalidInput, "the {} cannot hold a line break", what);
    return {};
}

// For text that goes only into the Modelfile. A leading "-" is allowed here because the text is
// not an argument of the create command.
Result<> check_one_line(std::string_view what, std::string_view text)
{
    if (holds_line_break(text))
        return failf(ErrorKind::InvalidInput, "the {} cannot hold a line break", what);
    return {};
}

// The extension after the file name's last "." ("..", and a name whose only "." leads, have none),
// "gguf" in any case.
bool has_gguf_extension(std::filesystem::path const& path)
{
    auto const extension = path.filename().extension().string();
    // The extension includes its dot: "m.GGUF" gives ".GGUF", which is compared as "gguf". The
    // size check also keeps substr(1) from throwing on an empty extension.
    return extension.size() > 1 && text::to_lower(std::string_view(extension).substr(1)) == "gguf";
}

// Shared last step of derive and import. Callers check the name and the source line first, since
// both are handed on from here as they are. The program's output is returned with the answer.
Response create_model(std::string_view name, models::ModelfileParts const& parts)
{
    auto const modelfile = QLM_API_TRY(models::compose_modelfile(parts));
    auto output = QLM_API_TRY(models::ollama_create(name, modelfile));
    return json_response(json::Object {{"ok", true}, {"output", std::move(output)}});
}

} // namespace

// Cuts at the last line break, so one piece can complete several records. With {"a" held, the
// piece :1} plus a line break plus {"b" frames {"a":1} and keeps {"b" for the next call.
std::string PullFrames::piece(std::string_view bytes)
{
    m_held.append(bytes);
    auto const cut = m_held.rfind('\n');
    if (cut == std::string::npos) {
        // Exactly MAX_HELD_LINE bytes still wait; one more flushes everything held. Without this
        // limit, an answer that never breaks its lines would grow the buffer without end.
        if (m_held.size() <= MAX_HELD_LINE)
            return {};
        return end();
    }
    // The view points into m_held, so the frames must be made before the erase.
    auto frames = pull_chunk_frames(std::string_view(m_held).substr(0, cut + 1));
    m_held.erase(0, cut + 1);
    return frames;
}

// Empties the buffer as well, so a following call does not frame the same bytes again.
std::string PullFrames::end()
{
    auto frames = pull_chunk_frames(m_held);
    m_held.clear();
    return frames;
}

Response post_models_pull(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ModelRefBody>(request));
    auto const base = QLM_API_TRY(models::ollama_provider(*engine, body.provider.value_or(DEFAULT_PROVIDER)));
    auto const pull = ollama_request(
        "POST", base + "/api/pull", body.model, json::Object {{"stream", true}}, PULL_LIMIT_SECONDS);
    auto stream = QLM_API_TRY(http::open(pull));
    // Checked before the event stream begins, while the refusal can still be sent as a normal
    // error response.
    if (stream.status() >= 400 && stream.status() <= 599)
        return error_response(http::status_error(stream.status(), pull.url));
    return server::http::event_stream(
        [stream = std::move(stream), frames = PullFrames {}, ended = false](
            std::stop_token const& stop) mutable -> Result<std::optional<std::string>> {
            // Loops because a piece that completes no line gives nothing to send; returning then
            // would hand out no frame, so the next piece is fetched instead. Once ended is set or
            // a stop is requested, the result is an empty optional.
            while (!ended && !stop.stop_requested()) {
                auto chunk = stream.next_chunk();
                if (!chunk) {
                    // What is held of a line the break cut is no record; the error frame ends it.
                    ended = true;
                    return std::optional(pull_error_frame(chunk.error().full_text()));
                }
                // An empty chunk marks the end of the answer. A last record without a line break
                // is still held at this point and is sent now; the next call then finds ended set
                // and returns nothing.
                if (!*chunk) {
                    ended = true;
                    if (auto rest = frames.end(); !rest.empty())
                        return std::optional(std::move(rest));
                    break;
                }
                if (auto out = frames.piece(**chunk); !out.empty())
                    return std::optional(std::move(out));
            }
            return std::optional<std::string>();
        });
}

Response post_models_show(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ModelRefBody>(request));
    auto const base = QLM_API_TRY(models::ollama_provider(*engine, body.provider.value_or(DEFAULT_PROVIDER)));
    auto const answer = QLM_API_TRY(send_checked(
        ollama_request("POST", base + "/api/show", body.model, json::Object {}, SHORT_LIMIT_SECONDS)));
    auto const shown = QLM_API_TRY(json::parse(answer.body));
    json::Object out;
    // Only these six members are passed on. One that Ollama leaves out becomes null, so the answer
    // has the same keys for every model; if the reply is not an object, all six are null.
    for (auto const* key : {"template", "parameters", "system", "modelfile", "details", "capabilities"}) {
        auto const* member = shown.is_object() ? shown.object().find(key) : nullptr;
        out.insert_or_assign(key, member ? *member : json::Value());
    }
    return json_response(out);
}

Response post_models_delete(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ModelRefBody>(request));
    auto const base = QLM_API_TRY(models::ollama_provider(*engine, body.provider.value_or(DEFAULT_PROVIDER)));
    // Only success matters here: the body of Ollama's reply is dropped, and an error status
    // returns from the route through the macro.
    QLM_API_TRY(send_checked(
        ollama_request("DELETE", base + "/api/delete", body.model, json::Object {}, SHORT_LIMIT_SECONDS)));
    return json_response(json::Object {{"ok", true}});
}

Response post_models_derive(engine::SharedEngine const&, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::DeriveBody>(request));
    // The new name goes to the create command, so it gets the stricter check; the base model only
    // becomes the Modelfile's source. Both checks come before the members are moved out below.
    QLM_API_TRY(check_new_name("new name", body.new_name));
    QLM_API_TRY(check_one_line("base model", body.base_model));
    return create_model(body.new_name,
        models::ModelfileParts {.from = std::move(body.base_model),
            .template_text = std::move(body.template_),
            .system = std::move(body.system),
            .params = std::move(body.params)});
}

Response post_models_import(engine::SharedEngine const&, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::ImportBody>(request));
    QLM_API_TRY(check_new_name("name", body.name));
    // Expanded first, because the expanded text is what gets checked, named in errors and written
    // to the Modelfile.
    auto const path = config::expand_home(body.path);
    auto const path_text = path.string();
    QLM_API_TRY(check_one_line("path", path_text));
    std::error_code failed;
    // A folder is refused here even when it is called x.gguf, while a symbolic link to a file
    // passes. With the error_code, an unreadable path becomes this 400 answer instead of an
    // exception.
    if (!std::filesystem::is_regular_file(path, failed) || failed)
        return error_response(400, fmt::format("no file at {}", path_text));
    if (!has_gguf_extension(path))
        return error_response(400, fmt::format("{} is not a .gguf file", path_text));
    return create_model(body.name,
        models::ModelfileParts {.from = path_text,
            .template_text = std::move(body.template_),
            .system = std::move(body.system),
            .params = std::move(body.params)});
}

} // namespace qlm::api
