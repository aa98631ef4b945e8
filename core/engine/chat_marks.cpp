/*
 * Keeps per-chat flags as store entries keyed by a prefix plus the chat id. A failed read counts
 * as the flag being off, while a failed write is returned to the caller.
 */
#include "core/engine/chat_marks.hpp"

#include "core/engine/engine.hpp"
#include "core/store/kv_keys.hpp"
#include "core/store/store.hpp"

#include <string>

namespace qlm::engine {

bool is_shared_mirror(Engine const& engine, std::string_view chat_id)
{
    auto mark = store::kv_get(engine.store, store::SHARED_MIRROR_OF_PREFIX + std::string(chat_id));
    // The read must work, the key exist and its value hold text, so an entry set to "" marks
    // nothing.
    return mark && *mark && !(*mark)->empty();
}

bool interview_mode(Engine const& engine, std::string_view chat_id)
{
    auto value = store::kv_get(engine.store, store::INTERVIEW_PREFIX + std::string(chat_id));
    return value && interview_mode_in(*value);
}

bool interview_mode_in(std::optional<std::string> const& mark)
{
    return mark == "1";
}

Result<> set_interview_mode(Engine const& engine, std::string_view chat_id, bool on)
{
    return store::kv_set(engine.store, store::INTERVIEW_PREFIX + std::string(chat_id), on ? "1" : "0");
}

} // namespace qlm::engine
