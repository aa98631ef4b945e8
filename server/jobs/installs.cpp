#include "core/account/client.hpp"
#include "core/base/version.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "core/local/install.hpp"
#include "core/log/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/round/round.hpp"
#include "core/threads/spawn.hpp"
#include "server/jobs/jobs.hpp"

#include <fmt/format.h>

#include <system_error>

namespace qlm::api {

namespace {

constexpr char REPORT_PLATFORM[] = "linux x86_64";

http::Request download_get(std::string url)
{
    http::Request request;
    request.url = std::move(url);
    request.options = runtime::download_client();
    return request;
}

Result<> install_node(engine::Engine const& engine, Progress const& progress)
{
    send_progress(progress, json::Object {{"status", "Finding the current Node.js release"}});
    auto const base = runtime::base_address(runtime::Base::Node);
    // The status is not looked at: an error page simply does not parse as the index.
    auto const index = http::send(download_get(base + "/index.json"));
    auto const version = index ? node_lts_version(index->body) : std::string(NODE_FALLBACK_VERSION);

    auto const archive = fmt::format("node-{}{}", version, runtime::PLATFORM.node_archive_suffix);
    auto const part = runtime::runtime_dir(engine.paths.data_root) / "node.part";
    QLM_TRY(runtime::download_resumable(
        runtime::Download {
            .url = fmt::format("{}/{}/{}", base, version, archive),
            .part_path = part,
            .label = "Downloading Node.js " + version,
            .expected_size = 0,
        },
        progress));

    auto const list = QLM_TRY(http::send(download_get(fmt::format("{}/{}/SHASUMS256.txt", base, version))));
    if (list.status < 200 || list.status > 299)
        return fail(Error::format(ErrorKind::Http, "{} answered {}", list.url, list.status));
    auto const published = published_checksum(list.body, archive);
    if (!published)
        return fail(Error::format(ErrorKind::NotFound, "no checksum published for {}", archive));
    auto const actual = QLM_TRY(runtime::file_sha256(part));
    if (actual != *published) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        return fail(NODE_CHECKSUM_MISMATCH, ErrorKind::InvalidInput);
    }
    QLM_TRY(runtime::install_node_archive(engine.paths.data_root, part, version, progress));
    // Left in place, the finished download would read as one still under way, and take its room.
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return {};
}

} // namespace

std::string node_lts_version(std::string_view index_text)
{
    auto const index = json::parse(index_text);
    if (index && index->is_array()) {
        for (auto const& release : index->array()) {
            if (!release.is_object() || !release["lts"].is_string())
                continue;
            if (auto const version = release["version"].as_string())
                return std::string(*version);
            break;
        }
    }
    return NODE_FALLBACK_VERSION;
}

std::optional<std::string> published_checksum(std::string_view list, std::string_view file)
{
    std::size_t start = 0;
    while (start < list.size()) {
        auto end = list.find('\n', start);
        if (end == std::string_view::npos)
            end = list.size();
        auto line = list.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!line.ends_with(file))
            continue;
        auto const first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            return std::string();
        auto const word_end = line.find_first_of(" \t", first);
        return std::string(line.substr(first, word_end == std::string_view::npos ? line.npos : word_end - first));
    }
    return std::nullopt;
}

Result<> runtime_install_job(
    engine::SharedEngine const& engine, bodies::RuntimeInstall const& request, Progress const& progress)
{
    auto const& root = engine->paths.data_root;
    if (request.component == "uv")
        return runtime::download_uv(root, progress);
    if (request.component == "engine") {
        runtime::EngineRequest install {
            .data_root = root,
            .folder = std::nullopt,
            .parts = request.parts,
            .gpu = runtime::has_nvidia_gpu(),
            .upgrade = request.upgrade,
        };
        return runtime::install_engine_from_wheels(install, progress);
    }
    if (request.component == "llama")
        return local::install_llama(*engine->local, progress);
    if (request.component == "node")
        return install_node(*engine, progress);
    return fail(UNKNOWN_COMPONENT, ErrorKind::InvalidInput);
}

void variant_reload_job(engine::SharedEngine engine)
{
    // Nothing waits on this: a failed reload keeps the settings read before, and the next change reloads
    // them.
    auto spawned = spawn_detached("variant-reload", [engine = std::move(engine)] {
        (void)engine::reload_config(*engine);
    });
    (void)spawned;
}

void join_sync_job(engine::SharedEngine engine)
{
    // Nothing waits on this: the next sync round does what this one could not.
    auto spawned = spawn_detached("sync-join", [engine = std::move(engine)] {
        (void)sync::run_cycle(engine);
    });
    (void)spawned;
}

json::Value failure_report_body(std::string_view text)
{
    return json::Object {{"platform", REPORT_PLATFORM}, {"text", text}, {"version", PROGRAM_VERSION}};
}

void send_failure_report_job(engine::SharedEngine engine, std::string text)
{
    // Nothing waits on this: a report that cannot be sent is lost, never the job.
    auto spawned = spawn_detached("failure-report", [engine = std::move(engine), text = std::move(text)] {
        // The flag alone is read under the lock, never across the call.
        if (!engine->config.read()->account.report_errors)
            return;
        (void)account::call(*engine, "report", failure_report_body(text));
    });
    (void)spawned;
}

} // namespace qlm::api
