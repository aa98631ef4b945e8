/*
 * Keeps texts in memory by path and hands them out again while the file's stamp is unchanged. One
 * mutex guards the map and is released while a file is read, so a slow read holds up no other
 * caller.
 */
#include "core/agents/agents.hpp"

#include "core/fs/stamp.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace qlm::agents {

namespace {

// Texts past this size are read each time rather than kept.
constexpr std::size_t KEPT_TEXT_BYTES = 256 * 1024;
constexpr std::size_t KEPT_TEXTS = 512;

struct KeptText {
    fs::FileStamp stamp;
    std::optional<std::string> text;
};

struct TextCache {
    std::mutex mutex;
    std::unordered_map<std::string, KeptText> texts;
};

TextCache& text_cache()
{
    // Never destroyed: agent files may still be read while the process exits.
    static auto* cache = new TextCache;
    return *cache;
}

} // namespace

std::optional<std::string> read_text_kept(std::filesystem::path const& path)
{
    auto const read_at = fs::stamp_clock_now();
    // The stamp comes before the read: a write between the two leaves an older stamp beside the
    // newer text, and the next call reads again.
    auto stamp = fs::stamp_of(path);
    if (!stamp)
        return std::nullopt;
    auto& cache = text_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (auto kept = cache.texts.find(path.native()); kept != cache.texts.end()) {
            if (kept->second.stamp == *stamp)
                return kept->second.text;
            cache.texts.erase(kept);
        }
    }
    auto text = read_text(path);
    if (!fs::settled(*stamp, read_at) || std::cmp_greater(stamp->size, KEPT_TEXT_BYTES))
        return text;
    std::lock_guard lock(cache.mutex);
    // A full map is emptied whole, with no order of use tracked.
    if (cache.texts.size() >= KEPT_TEXTS)
        cache.texts.clear();
    // A file that is not UTF-8 is kept as no text, which spares reading it again until its stamp
    // changes.
    cache.texts.insert_or_assign(path.native(), KeptText {*stamp, text});
    return text;
}

} // namespace qlm::agents
