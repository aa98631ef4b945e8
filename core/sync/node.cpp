/*
 * Builds what this node tells its peers and takes in what they send. hello describes the node and
 * heads both the manifest and the change bundle; changes_since gathers files and store rows from a
 * given time on, and apply_bundle_parts writes received ones to the account folder and the store.
 * remember_peer keeps a peer's id and name in the saved config but its addresses only in the sync
 * state. An importer for services is installed separately and runs when a received bundle touched
 * the services file.
 */
#include "core/sync/sync.hpp"

#include "core/base/time.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_writer.hpp"
#include "core/live/live.hpp"
#include "core/log/log.hpp"
#include "core/store/store.hpp"
#include "core/util/lists.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mutex>

namespace qlm::sync {

namespace {

std::function<Result<bool>(engine::Engine&)>& services_import()
{
    // Empty until install_services_import fills it, so apply_bundle_parts tests it before the
    // call. A later install replaces the earlier one.
    static std::function<Result<bool>(engine::Engine&)> import;
    return import;
}

// ["a", "b \"c\""]: the taken-in list as the log line shows it.
std::string quoted_list(std::span<std::string const> notes)
{
    std::string out = "[";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0)
            out += ", ";
        // Written as a JSON string, so quotes and line breaks in a file note come out escaped and
        // the list stays on one log line.
        json::append_string(out, notes[i]);
    }
    out += "]";
    return out;
}

// The slack before a readable time; any other text as it is.
std::string looked_back(std::string_view since)
{
    // Moving the start back means that rows stamped shortly before it are picked up once more
    // instead of being missed.
    auto const parsed = time::parse_rfc3339(since);
    if (!parsed)
        return std::string(since);
    return time::format_rfc3339(*parsed - std::chrono::milliseconds(WATERMARK_SLACK_MS));
}

} // namespace

std::string now_text()
{
    return store::time_text(time::now());
}

records::Hello hello(engine::Engine const& engine, config::AppConfig const& config)
{
    records::Hello hello {.id = config.node.id, .name = config.node.name, .addresses = {}, .ts = now_text()};
    {
        // Held only while the addresses are copied, so the record can be used afterwards without
        // the lock.
        std::lock_guard lock(engine.sync_state->own_addresses_mutex);
        hello.addresses = engine.sync_state->own_addresses;
    }
    return hello;
}

records::Hello hello(engine::Engine const& engine)
{
    auto const config = engine.config.read();
    return hello(engine, *config);
}

void remember_peer(engine::Engine& engine, records::Hello const& peer)
{
    {
        // Held through the save as well, so that no other change to the config comes between the
        // edit and the file written from it.
        auto config = engine.config.write();
        if (peer.id.empty() || peer.id == config->node.id)
            return;
        auto& peers = config->sync.peers;
        auto const found = std::find_if(peers.begin(), peers.end(), [&](auto const& p) { return p.id == peer.id; });
        bool changed = false;
        if (found == peers.end()) {
            peers.push_back({peer.id, peer.name, {}});
            // Only a new peer or a new, non-empty name leads to a save, so repeated greetings from
            // a known peer don't rewrite the config. A failed save is logged, and the peer stays
            // known in memory.
            changed = true;
        } else if (!peer.name.empty() && peer.name != found->name) {
            found->name = peer.name;
            changed = true;
        }
        if (changed) {
            if (auto saved = config::save_app_config(*config, engine.paths); !saved)
                log::warn(LOG_TARGET, "remembering peer {}: {}", peer.id, saved.error().message());
        }
    }
    // Taken after the config has been released, so the two locks are never held together here. The
    // reported addresses replace the earlier ones, even when the new list is empty.
    std::lock_guard lock(engine.sync_state->reported_mutex);
    engine.sync_state->reported[peer.id] = peer.addresses;
}

Result<records::Manifest> build_manifest(engine::Engine const& engine)
{
    records::Manifest manifest;
    manifest.node = hello(engine);
    manifest.files = scan_files(engine.paths.account_dir);
    // If either store query fails, the error is returned and no partial manifest goes out.
    manifest.sessions = QLM_TRY(store::session_digests(engine.store));
    manifest.tombstones = QLM_TRY(store::list_tombstones(engine.store));
    manifest.pieces = true;
    return manifest;
}

Result<Changes> changes_since(engine::Engine const& engine, std::string_view since, std::string_view stamp,
    std::span<std::string const> carried)
{
    // An unreadable time counts as the epoch.
    CarriedItems edge {
        .stamp_ms = time_text_ms(stamp).value_or(0), .before = {carried.begin(), carried.end()}, .next = {}};
    auto const paths
        = files_to_leave(scan_files(engine.paths.account_dir), time_text_ms(since).value_or(0), edge);
    // Rows are looked up with the slack taken off the start time, while the files above are chosen
    // by the start time itself.
    auto changes = QLM_TRY(store::changed_since(engine.store, looked_back(since)));
    Changes out;
    out.bundle.from = hello(engine);
    // read_files stops at FILES_PER_BUNDLE; a delivery leaves every changed file, in batches.
    BundleBudget budget {.limit = UNLIMITED_BUNDLE};
    // Each round takes at most FILES_PER_BUNDLE paths, so one path more than that makes two
    // rounds, the second with a single file. One budget runs through all rounds. No paths means no
    // round.
    for (std::span<std::string const> rest(paths); !rest.empty();) {
        auto const part = rest.first(std::min(rest.size(), FILES_PER_BUNDLE));
        auto files = read_files(part, engine.paths.account_dir, budget);
        std::move(files.begin(), files.end(), std::back_inserter(out.bundle.files));
        rest = rest.subspan(part.size());
    }
    out.bundle.sessions = std::move(changes.sessions);
    out.bundle.messages = std::move(changes.messages);
    out.bundle.tombstones = std::move(changes.tombstones);
    out.waiting_since = changes.waiting_since;
    // Runs once the bundle holds its rows and uses the same edge as the files did. edge.next is
    // moved out only after that.
    rows_to_leave(out.bundle, edge);
    out.carried = std::move(edge.next);
    return out;
}

void install_services_import(std::function<Result<bool>(engine::Engine&)> import)
{
    services_import() = std::move(import);
}

Result<records::ApplyReport> apply_bundle_parts(engine::Engine& engine, std::optional<records::Hello> const& from,
    std::vector<records::FileData> files, std::span<records::SessionRow const> sessions,
    std::span<records::TombstonePair const> tombstones, MessageApply const& messages)
{
    // Files come first, then sessions and tombstones, then messages. The steps are not undone
    // together: if a later one fails, its error is returned and what the earlier ones wrote stays.
    auto const written = QLM_TRY(apply_files(std::move(files), engine.paths.account_dir));
    auto const counts = QLM_TRY(store::apply_sync_batch(engine.store, sessions, {}, tombstones));
    auto const stored = QLM_TRY(messages(engine.store));
    // Compares only the start of the note, so any text after the file name doesn't matter.
    auto const services_changed = std::any_of(written.notes.begin(), written.notes.end(),
        [](auto const& note) { return note.starts_with("services.json"); });
    if (services_changed && services_import()) {
        auto imported = services_import()(engine);
        if (!imported) {
            // The bundle has already been taken in by now, so a failed import or reload is logged
            // and the report still goes back. An import that returns false skips the reload.
            log::warn(LOG_TARGET, "services from another device: {}", imported.error().message());
        } else if (*imported) {
            if (auto reloaded = engine::reload_config(engine); !reloaded)
                log::warn(LOG_TARGET, "reload after services arrived: {}", reloaded.error().message());
        }
    }
    records::ApplyReport const report {written.count, counts.sessions, stored};
    // When all three counts are zero, there is neither a change signal nor a log line.
    if (report.files + report.sessions + report.messages > 0) {
        live::bump_changes();
        auto const sender = from ? from->name : std::string("another device");
        auto const shown = util::first_n_refs(written.notes, 6);
        // With 8 notes the line shows the first 6, followed by " and 2 more".
        auto const rest
            = written.notes.size() > 6 ? fmt::format(" and {} more", written.notes.size() - 6) : std::string();
        log::info(LOG_TARGET, "sync: took in from {}: {} file(s) {}{}, {} chat(s), {} message(s)", sender,
            report.files, quoted_list(shown), rest, report.sessions, report.messages);
    }
    return report;
}

} // namespace qlm::sync
