#include "core/sync/sync.hpp"

#include "core/base/time.hpp"

#include <fmt/format.h>

#include <limits>

namespace qlm::sync {

namespace {

template <typename Row, typename Key>
void drop_carried(std::vector<Row>& rows, CarriedItems& edge, Key key)
{
    std::erase_if(rows, [&](Row const& row) {
        auto [text, time] = key(row);
        // Before every other time when unreadable: never noted, so such a row is only ever passed
        // over when it was carried.
        return !edge.goes(
            std::move(text), time_text_ms(time).value_or(std::numeric_limits<std::int64_t>::min()));
    });
}

} // namespace

std::optional<std::int64_t> time_text_ms(std::string_view text)
{
    auto const parsed = time::parse_rfc3339(text);
    if (!parsed)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch()).count();
}

std::vector<std::string> names_changed_since(std::vector<records::FileEntry> files, std::int64_t since_ms)
{
    std::vector<std::string> names;
    for (auto& file : files)
        // The watermark's own millisecond counts: a file written in it may have come after the
        // scan of the round that set the watermark.
        if (file.mtime_ms >= since_ms)
            names.push_back(std::move(file.path));
    return names;
}

bool CarriedItems::goes(std::string key, std::int64_t time_ms)
{
    bool const again = before.contains(key);
    if (time_ms >= stamp_ms - WATERMARK_SLACK_MS)
        next.push_back(std::move(key));
    return !again;
}

std::vector<std::string> files_to_leave(
    std::vector<records::FileEntry> files, std::int64_t since_ms, CarriedItems& edge)
{
    std::vector<std::string> paths;
    for (auto& file : files) {
        if (file.mtime_ms < since_ms - WATERMARK_SLACK_MS)
            continue;
        if (edge.goes(fmt::format("f {} {} {}", file.mtime_ms, file.hash, file.path), file.mtime_ms))
            paths.push_back(std::move(file.path));
    }
    return paths;
}

void rows_to_leave(records::Bundle& bundle, CarriedItems& edge)
{
    drop_carried(bundle.sessions, edge, [](records::SessionRow const& row) {
        return std::pair {fmt::format("s {} {}", row.updated_at, row.id), std::string_view(row.updated_at)};
    });
    drop_carried(bundle.messages, edge, [](records::MessageRow const& row) {
        return std::pair {fmt::format("m {} {}", row.created_at, row.id), std::string_view(row.created_at)};
    });
    drop_carried(bundle.tombstones, edge, [](records::TombstonePair const& row) {
        return std::pair {fmt::format("t {} {}", row.second, row.first), std::string_view(row.second)};
    });
}

} // namespace qlm::sync
