#include "core/sync/sync.hpp"

#include "core/records/message.hpp"
#include "core/records/session.hpp"

#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace qlm::sync {

void push_bundle_chunk(BundleSplit& split)
{
    auto& chunk = split.current;
    if (!chunk.files.empty() || !chunk.sessions.empty() || !chunk.messages.empty()
        || !chunk.tombstones.empty()) {
        split.chunks.push_back(std::exchange(chunk, records::Bundle {}));
    }
    split.size = 0;
}

} // namespace qlm::sync

namespace qlm::sync {

namespace {

bool is_session_file(records::FileData const& file)
{
    return std::string_view(file.path).starts_with("sessions/");
}

std::uint64_t file_estimate(records::FileData const& file)
{
    return file.path.size() + file.content_b64.size() + 64;
}

std::uint64_t session_estimate(records::SessionRow const& row)
{
    std::string text;
    records::session_row_to_json(text, row);
    return text.size() + 16;
}

std::uint64_t message_estimate(records::MessageRow const& row)
{
    std::string text;
    records::message_row_to_json(text, row);
    return text.size() + 16;
}

// The list as a bundle writes it: what it adds to an empty bundle's text, and the "[]" it replaces.
std::uint64_t tombstones_estimate(std::vector<records::TombstonePair> const& tombstones)
{
    std::string empty;
    records::encode_bundle(empty, {});
    records::Bundle only;
    only.tombstones = tombstones;
    std::string full;
    records::encode_bundle(full, only);
    return full.size() - empty.size() + 2 + 16;
}

struct Splitter {
    BundleSplit split;
    std::uint64_t limit;
    std::uint64_t too_large = 0;

    // Room for `estimate`, closing the open batch when it would pass the limit; false for an
    // entry too large for any batch.
    bool make_room(std::uint64_t estimate)
    {
        if (estimate > limit) {
            ++too_large;
            return false;
        }
        if (split.size + estimate > limit)
            push_bundle_chunk(split);
        split.size += estimate;
        return true;
    }
};

} // namespace

std::pair<std::vector<records::FileData>, std::vector<records::FileData>> split_session_files(
    std::vector<records::FileData> files)
{
    std::pair<std::vector<records::FileData>, std::vector<records::FileData>> out;
    for (auto& file : files)
        (is_session_file(file) ? out.second : out.first).push_back(std::move(file));
    return out;
}

Batches split_into_batches(records::Bundle bundle, std::uint64_t limit)
{
    if (bundle.files.empty() && bundle.sessions.empty() && bundle.messages.empty() && bundle.tombstones.empty())
        return {};
    auto const from = std::move(bundle.from);
    Splitter splitter {.split = {}, .limit = limit};
    auto& split = splitter.split;
    split.size = tombstones_estimate(bundle.tombstones);
    split.current.tombstones = std::move(bundle.tombstones);
    auto [others, session_files] = split_session_files(std::move(bundle.files));
    for (auto& file : others)
        if (splitter.make_room(file_estimate(file)))
            split.current.files.push_back(std::move(file));
    push_bundle_chunk(split);

    // A chat's messages never travel without its row when the change set holds it: applied first
    // or alone, such a batch would drop them.
    std::map<std::string, std::pair<records::SessionRow, std::uint64_t>, std::less<>> rows;
    std::set<std::string, std::less<>> in_open;
    for (auto& row : bundle.sessions) {
        auto const estimate = session_estimate(row);
        auto const before = split.chunks.size();
        if (!splitter.make_room(estimate))
            continue;
        if (split.chunks.size() != before)
            in_open.clear();
        rows.insert_or_assign(row.id, std::pair {row, estimate});
        in_open.insert(row.id);
        split.current.sessions.push_back(std::move(row));
    }
    for (auto& message : bundle.messages) {
        auto const estimate = message_estimate(message);
        if (estimate > limit) {
            ++splitter.too_large;
            continue;
        }
        auto const row = rows.find(message.session_id);
        auto const needs_row = [&] { return row != rows.end() && !in_open.contains(message.session_id); };
        auto const with_row = [&] { return estimate + (needs_row() ? row->second.second : 0); };
        if (split.size + with_row() > limit) {
            push_bundle_chunk(split);
            in_open.clear();
        }
        // A row and a message each within the limit may pass it together, by at most one row.
        split.size += with_row();
        if (needs_row()) {
            split.current.sessions.push_back(row->second.first);
            in_open.insert(message.session_id);
        }
        split.current.messages.push_back(std::move(message));
    }
    push_bundle_chunk(split);
    for (auto& file : session_files)
        if (splitter.make_room(file_estimate(file)))
            split.current.files.push_back(std::move(file));
    push_bundle_chunk(split);
    for (auto& batch : split.chunks)
        batch.from = from;
    return {std::move(split.chunks), splitter.too_large};
}

} // namespace qlm::sync
