#include "core/store/store.hpp"

#include "core/base/ids.hpp"
#include "core/json/json.hpp"
#include "core/store/access.hpp"
#include "core/store/rows.hpp"

namespace qlm::store {

Result<StoreMessage> append_message(Store const& store, std::string_view session_id, Role role,
    std::string_view content, std::optional<std::string_view> model, std::string_view kind,
    std::optional<json::Value> data)
{
    // The id and the time come before the lock: a caller that waits for it keeps its place in time.
    auto now = time::now();
    std::string now_text = time_text(now);
    StoreMessage message {
        .id = ids::new_uuid_v4(),
        .session_id = std::string(session_id),
        .role = role,
        .content = std::string(content),
        .created_at = now,
        .model = model ? std::optional<std::string>(*model) : std::nullopt,
        .kind = std::string(kind),
        .data = std::move(data),
    };

    detail::Locked locked(store);
    auto& connection = locked.connection();
    std::optional<std::string> data_text;
    if (message.data)
        data_text = json::to_string(*message.data);

    auto transaction = QLM_TRY(sqlite::Transaction::begin(connection));
    auto insert
        = QLM_TRY(connection.cached("INSERT INTO messages(id, session_id, role, content, model, kind, data, "
                                    "created_at, origin_node) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
    QLM_TRY(insert->bind(1, message.id));
    QLM_TRY(insert->bind(2, session_id));
    QLM_TRY(insert->bind(3, records::role_text(role)));
    QLM_TRY(insert->bind(4, content));
    QLM_TRY(insert->bind_optional(5, model));
    QLM_TRY(insert->bind(6, kind));
    QLM_TRY(insert->bind_optional(7, data_text));
    QLM_TRY(insert->bind(8, now_text));
    QLM_TRY(insert->bind(9, store.node_id()));
    QLM_TRY(insert->run());
    auto touch = QLM_TRY(connection.cached("UPDATE sessions SET updated_at=?1 WHERE id=?2"));
    QLM_TRY(touch->bind(1, now_text));
    QLM_TRY(touch->bind(2, session_id));
    QLM_TRY(touch->run());
    QLM_TRY(log_change(store, connection, "message", message.id, "upsert", message_to_value(message)));
    QLM_TRY(transaction.commit());
    return message;
}

Result<StoreMessage> append_text(Store const& store, std::string_view session_id, Role role,
    std::string_view content, std::optional<std::string_view> model)
{
    return append_message(store, session_id, role, content, model, "text", std::nullopt);
}

Result<StoreMessage> append_user(Store const& store, std::string_view session_id, std::string_view content,
    std::optional<json::Value> data)
{
    return append_message(store, session_id, Role::user, content, std::nullopt, "text", std::move(data));
}

Result<StoreMessage> append_assistant(Store const& store, std::string_view session_id,
    std::string_view content, std::optional<std::string_view> model, std::optional<json::Value> data)
{
    return append_message(store, session_id, Role::assistant, content, model, "text", std::move(data));
}

Result<StoreMessage> append_summary(Store const& store, std::string_view session_id, std::string_view content,
    std::optional<json::Value> data)
{
    return append_message(store, session_id, Role::system, content, std::nullopt, "summary", std::move(data));
}

Result<StoreMessage> append_tool_result(
    Store const& store, std::string_view session_id, std::string_view content, ToolEvent const& event)
{
    return append_message(
        store, session_id, Role::tool, content, std::nullopt, "tool", tool_event_to_value(event));
}

Result<std::vector<StoreMessage>> list_messages(Store const& store, std::string_view session_id)
{
    detail::Locked locked(store);
    auto select = QLM_TRY(locked.connection().cached(
        "SELECT id, session_id, role, content, model, created_at, kind, data FROM messages "
        "WHERE session_id=?1 ORDER BY created_at ASC, rowid ASC"));
    QLM_TRY(select->bind(1, session_id));
    return rows::read_all(*select, rows::store_message);
}

Result<MessageStats> message_stats(Store const& store, std::string_view session_id)
{
    detail::Locked locked(store);
    auto& connection = locked.connection();
    auto count = QLM_TRY(connection.cached("SELECT COUNT(*) FROM messages WHERE session_id=?1"));
    QLM_TRY(count->bind(1, session_id));
    QLM_TRY(count->step());
    MessageStats stats {.count = QLM_TRY(count->integer(0)), .newest_id = {}};

    // The newest id is only a hint to the caller: when it cannot be read it stays empty.
    auto newest = [&]() -> Result<std::string> {
        auto select = QLM_TRY(connection.cached(
            "SELECT id FROM messages WHERE session_id=?1 ORDER BY created_at DESC, rowid DESC LIMIT 1"));
        QLM_TRY(select->bind(1, session_id));
        if (!QLM_TRY(select->step()))
            return std::string();
        return select->text(0);
    }();
    if (newest)
        stats.newest_id = std::move(*newest);
    return stats;
}

} // namespace qlm::store
