#pragma once

#include "core/base/result.hpp"
#include "core/config/load_request.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_value.hpp"
#include "core/threads/channel.hpp"
#include "server/bodies/local.hpp"
#include "server/bodies/media.hpp"
#include "server/http/response.hpp"

#include <functional>
#include <string>
#include <string_view>

// The work a handler leaves running after it has answered: progress jobs report on the request's
// own event stream, fire-and-forget jobs report nowhere. Every job is detached, keeps its Engine
// alive until it ends, and is never cancelled: a caller that goes away only loses the events.
namespace qlm::api {

inline constexpr std::size_t PROGRESS_ROOM = 64;

using Progress = ChannelSender<json::Value>;
using ProgressBody = std::move_only_function<Result<>(Progress const& progress)>;

// Sends a progress event; a caller that has gone away is no failure.
void send_progress(Progress const& progress, json::Value event);

// Opens a channel of 64, runs the body on a detached thread of its own (a failure becomes one
// {"error"} event) and answers with the event stream of the channel's other end.
server::http::Response progress_stream(std::string name, ProgressBody body);

// local::download_picture_part of a model file.
Result<> picture_part_job(engine::SharedEngine const& engine, std::string const& file, Progress const& progress);
// The llama.cpp build installed again.
Result<> runner_reinstall_job(engine::SharedEngine const& engine, Progress const& progress);
// A file or folder of this computer taken in; the load sends its own final event, so its
// sentence is not sent again.
Result<> load_file_job(engine::SharedEngine const& engine, loadfile::LoadReq const& request, Progress const& progress);

inline constexpr char UNKNOWN_CATALOGUE_MODEL[] = "unknown catalogue model";

// A model of the built-in catalogue by its id, then its picture part.
Result<> catalogue_download_job(engine::SharedEngine const& engine, std::string const& id, Progress const& progress);
// A model of the model library by its address (one file or all its pieces), its picture part when
// it lies in the same repository, then the settings reloaded.
Result<> address_download_job(
    engine::SharedEngine const& engine, bodies::GetUrl const& request, Progress const& progress);
// The display name of a library file: a piece's base name, else the name without its ".gguf"s.
std::string address_display_name(std::string_view file);

inline constexpr char UNKNOWN_COMPONENT[] = "unknown component";
inline constexpr char NODE_FALLBACK_VERSION[] = "v22.21.1";
inline constexpr char NODE_CHECKSUM_MISMATCH[] = "the Node.js download did not match its published checksum";

// "uv", "engine", "llama" or "node", exactly.
Result<> runtime_install_job(
    engine::SharedEngine const& engine, bodies::RuntimeInstall const& request, Progress const& progress);
// The version of the first release of the index whose "lts" is a text; the fallback otherwise.
std::string node_lts_version(std::string_view index_text);
// The first word of the first line that ends with the file name.
std::optional<std::string> published_checksum(std::string_view list, std::string_view file);

// Fire and forget: the settings read again after a variant was saved (a failure dropped).
void variant_reload_job(engine::SharedEngine engine);
// Fire and forget: one sync cycle after a pairing code was taken; its outcome stays in the sync
// state.
void join_sync_job(engine::SharedEngine engine);
// A turn that could not start, reported to the account service when the person allows error
// reports; whatever happens is dropped.
void send_failure_report_job(engine::SharedEngine engine, std::string text);
// {"platform": "linux x86_64", "text", "version"}.
json::Value failure_report_body(std::string_view text);

// GET /api/media/catalog's answer: the media models fitted to this computer, the cloud services,
// the hearing and voice choices, what is chosen, the local engine and the speech settings.
json::Value media_catalog(engine::Engine const& engine);

} // namespace qlm::api
