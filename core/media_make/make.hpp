#pragma once

#include "core/base/result.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/media_settings.hpp"
#include "core/config/runner_settings.hpp"
#include "core/config/secrets.hpp"
#include "core/fs/fs.hpp"
#include "core/chat/chat.hpp"
#include "core/http/http_client.hpp"
#include "core/media/media.hpp"
#include "core/tools/tool_outcome.hpp"
#include "core/json/json_value.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Making pictures, clips and music: the cloud services, ComfyUI, this computer's media engine and
// the account's other computers, the media tools of a chat turn and the settings page's trial.
namespace qlm::engine {
class Engine;
}

namespace qlm::media {

// One file made by any maker.
struct MadeFile {
    std::string name;
    std::string mime;
    std::string bytes;
    // When set, the bytes are this file's instead (the engine's output, where it wrote it), so a
    // clip is moved into a chat's files rather than read and written again.
    std::filesystem::path file {};

    friend bool operator==(MadeFile const&, MadeFile const&) = default;
};
using MadeFiles = std::vector<MadeFile>;
// The made file's bytes: read from its file, which is then removed, when it has one.
Result<std::string> take_bytes(MadeFile& made);

// A made file's bytes read piece by piece, for answers that pass on a clip without holding it whole.
class MadeBytes {
public:
    // Fills `room` as far as the bytes go: how many it got, fewer than asked only at the end.
    Result<std::size_t> read(std::span<char> room);

private:
    friend Result<MadeBytes> open_bytes(MadeFile& made);
    std::optional<fs::File> m_file;
    std::string m_held;
    std::size_t m_at = 0;
};
// The made file's bytes to read: its file opened and removed at once (the open file keeps them
// until the reader goes), else the bytes held. Dropping the reader unread discards the file.
Result<MadeBytes> open_bytes(MadeFile& made);

// The clock and the pauses of the makers that wait on a service; tests set both.
struct Pace {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;
};
// The real clock and sleep.
Pace real_pace();

// Whether a service was itself reached at a loopback, link-local or private address: only then may
// the addresses in its answers lie there too.
struct ServicePeer {
    std::shared_ptr<std::atomic<bool>> on_local_network = std::make_shared<std::atomic<bool>>(false);
};
// Whether a numeric peer address is loopback, link-local, private, unspecified or unique-local.
bool is_local_network_address(std::string_view address);
// The settings of a request to the service itself, noting where it was reached; no redirect is
// followed.
http::Options service_options(std::chrono::milliseconds limit, ServicePeer const& peer);
// A fetch of an address named in the service's answer: http or https only, no redirect, and never a
// local-network peer unless the service was on one.
Result<http::Response> fetch_answer_address(
    std::string const& url, std::chrono::milliseconds limit, ServicePeer const& peer);

// The "width" and "height" of a request as "WxH": each a whole JSON number, else 1024.
std::string size_text(json::Value const& request);
// A JSON number written without a decimal point or exponent that fits a signed 64-bit number.
std::optional<std::int64_t> whole_number(json::Value const& value);

// The OpenAI-style image service of `images_url`: one generation, its pictures inline or fetched.
Result<MadeFiles> make_openai_image(config::MediaConfig const& media, config::Secrets const& secrets,
    std::string const& prompt, std::string const& size, Pace const& pace = real_pace());
// Adds the (url, content type) pair of one fal file object.
void fal_result_url(json::Value const& file, std::vector<std::pair<std::string, std::string>>& pairs);
// One job on the fal queue, polled every 3 s up to 300 s for pictures and 1,500 s otherwise.
Result<MadeFiles> make_fal(config::CloudMedia const& entry, config::Secrets const& secrets, std::string_view kind,
    std::string const& prompt, json::Value const& params, Pace const& pace = real_pace());
// The kind's cloud service: the image service for "openai" and "compatible", the fal queue for "fal".
Result<MadeFiles> make_cloud(config::MediaConfig const& media, config::Secrets const& secrets, std::string_view kind,
    json::Value const& params, Pace const& pace = real_pace());

// A ComfyUI workflow of the workflows folder, filled from the inputs, queued and waited for.
Result<MadeFiles> make_comfyui(config::MediaConfig const& media, std::string_view workflow,
    config::DataPaths const& paths, json::Object const& inputs, Pace const& pace = real_pace());

} // namespace qlm::media

namespace qlm::media {

// The engine's runner, its Python program being missing.
inline constexpr char ENGINE_MISSING[] = "engine-missing";

// The token of the engine started last (empty before any start): every engine request sends it.
std::string engine_token();
// The engine's environment: PYTHONUNBUFFERED, HF_TOKEN (trimmed, when stored) and the token.
std::map<std::string, std::string> engine_env(config::DataPaths const& paths, std::string const& token);
// The runner the engine is started as.
config::RunnerConfig engine_runner(config::DataPaths const& paths, std::string const& token);
// Starts the engine unless it answers its health request; overlapping calls share one start.
Result<> ensure_engine(engine::Engine const& engine);
// The engine's answer to GET /download/status, or {"status":"idle"}.
json::Value engine_download_status();
// "picture", "clip" or "track".
std::string_view kind_noun(std::string_view kind);
// Why a make got no answer from the engine.
std::string engine_make_error(engine::Engine const& engine, std::string_view kind, std::uint64_t limit_secs,
    Error const& error);
// One picture, clip or track on this computer's engine.
Result<MadeFiles> make_local(engine::Engine const& engine, std::string_view kind, json::Value const& request);

// The kind's cloud service, else the computer named for it in `on`, else this computer's engine.
Result<MadeFiles> make(engine::Engine const& engine, std::string_view kind, json::Value const& request);
// The work sent as POST /api/media/make to another computer of the account, pictures inline.
Result<MadeFiles> make_on_other_computer(
    engine::Engine const& engine, std::string_view node_id, std::string_view kind, json::Value const& request);

} // namespace qlm::media

namespace qlm::media {

enum class MediaTool { image, music, video, run };

// The media tools' definition list in the order image, music, video, run: each tool's word and
// handler beside its definition under the settings and the installed workflows (none where they
// do not offer it).
struct MediaToolLine {
    MediaTool tool;
    std::string_view word;
    std::function<std::optional<chat::ToolDef>(
        config::MediaConfig const& media, std::vector<MediaWorkflow> const& workflows)>
        define;
};
std::vector<MediaToolLine> const& media_tool_lines();

// The media tools a chat turn offers under these settings, in the order image, music, video, run.
std::vector<chat::ToolDef> media_tools(config::MediaConfig const& media, config::DataPaths const& paths);
// One media tool call of the chat: the made files stored among its files, answered as markdown.
tools::ToolOutcome run_media_tool(
    engine::Engine const& engine, std::string_view chat_id, MediaTool tool, json::Value const& input);

// Registers the media tools with the chat turn: offered where a way of making media is set up and
// the agent may use the group "media", each as media_tools offers it.
void register_tools();

// The settings page's trial: the first made file as {"name", "mime", "b64"}, or the error's text.
Result<json::Value> try_media(engine::Engine const& engine, json::Value const& request);

} // namespace qlm::media
