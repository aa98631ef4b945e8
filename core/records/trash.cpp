/*
 * Converts the trash's records to and from JSON, decides when they are old enough to go, and works
 * out from a pile of tombstones which paths count as deleted. That last job is a chain:
 * read_tomb_folder gathers, deciding_tombs keeps one tombstone per path, deleted_paths filters
 * those.
 */
#include "core/records/trash.hpp"

#include "core/codec/codec.hpp"
#include "core/fs/fs.hpp"

#include <algorithm>
#include <system_error>

namespace qlm::records {

Result<Item> item_from_json(std::string_view text)
{
    return codec::from_json<Item>(text);
}

Result<KeptChat> kept_chat_from_json(std::string_view text)
{
    return codec::from_json<KeptChat>(text);
}

Result<Tomb> tomb_from_json(std::string_view text)
{
    return codec::from_json<Tomb>(text);
}

std::string item_to_pretty_json(Item const& item)
{
    return codec::to_pretty_json(item);
}

std::string kept_chat_to_json(KeptChat const& chat)
{
    return codec::to_json(chat);
}

std::string tomb_to_pretty_json(Tomb const& tomb)
{
    return codec::to_pretty_json(tomb);
}

std::int64_t trash_millis(time::TimePoint time)
{
    // floor rounds towards the past before 1970 too, where a plain cast would cut towards zero:
    // -0.5 ms becomes -1, not 0.
    return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

namespace {

// Whether strictly more than `keep` lies between `then` and `now`; a time from another computer
// may be anything, so the difference is not computed where it could overflow.
bool older_than(std::int64_t then, std::int64_t now, std::int64_t keep)
{
    std::int64_t limit = 0;
    // `then` takes no part in the arithmetic, so it may hold any value. With now 1000 and keep 100
    // the limit is 900: 900 is kept, 899 is too old. If the limit itself overflows, nothing counts
    // as old.
    if (__builtin_sub_overflow(now, keep, &limit))
        return false;
    return then < limit;
}

} // namespace

bool item_expired(Item const& item, std::int64_t now_ms)
{
    return older_than(item.deleted_at, now_ms, ITEM_KEEP_MS);
}

bool tomb_expired(Tomb const& tomb, std::int64_t now_ms)
{
    return older_than(tomb.ts, now_ms, TOMB_KEEP_MS);
}

std::string purge_tomb_id(std::string_view item_id)
{
    return "purge-" + std::string(item_id);
}

std::vector<Tomb> read_tomb_folder(std::filesystem::path const& folder)
{
    std::vector<Tomb> tombs;
    std::error_code error;
    // A failed step ends the loop as well, and the tombstones read up to then are still returned.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        auto text = fs::read_file(it->path());
        if (!text)
            continue;
        if (auto tomb = tomb_from_json(*text))
            tombs.push_back(std::move(*tomb));
    }
    return tombs;
}

std::map<std::string, Tomb> deciding_tombs(std::vector<Tomb> tombs)
{
    // Ascending order lets a newer tombstone overwrite an older one below; stability keeps list
    // order among equal ts.
    std::stable_sort(tombs.begin(), tombs.end(), [](Tomb const& a, Tomb const& b) { return a.ts < b.ts; });
    std::map<std::string, Tomb> deciding;
    for (auto& tomb : tombs) {
        // Copied first, because the tombstone is moved in the same call and must keep its own
        // path.
        auto path = tomb.path;
        deciding.insert_or_assign(std::move(path), std::move(tomb));
    }
    return deciding;
}

std::map<std::string, std::int64_t> deleted_paths(std::map<std::string, Tomb> const& deciding)
{
    std::map<std::string, std::int64_t> deleted;
    // "purged", "moved" and unknown states count as deleted too.
    for (auto const& [path, tomb] : deciding)
        if (tomb.state != "restored")
            deleted.emplace(path, tomb.ts);
    return deleted;
}

} // namespace qlm::records
