/*
 * Fills record structs from the row a statement stands on, by column position, and hands the first
 * unreadable column back as an error. Nothing here steps the statement, so a call must follow a
 * step() that returned true. The StoreSession and StoreMessage readers parse times, and for
 * messages the role and JSON too, while the SessionRow and MessageRow readers keep those as stored
 * text.
 */
#include "core/store/rows.hpp"

#include "core/json/json.hpp"
#include "core/store/store.hpp"

namespace qlm::store::rows {

Result<records::StoreSession> store_session(sqlite::Statement const& statement)
{
    records::StoreSession session;
    session.id = QLM_TRY(statement.text(0));
    session.agent = QLM_TRY(statement.text(1));
    session.project = QLM_TRY(statement.optional_text(2));
    session.title = QLM_TRY(statement.text(3));
    session.model.provider = QLM_TRY(statement.text(4));
    session.model.model = QLM_TRY(statement.text(5));
    session.created_at = parse_time(QLM_TRY(statement.text(6)));
    session.updated_at = parse_time(QLM_TRY(statement.text(7)));
    return session;
}

Result<records::StoreMessage> store_message(sqlite::Statement const& statement)
{
    records::StoreMessage message;
    message.id = QLM_TRY(statement.text(0));
    message.session_id = QLM_TRY(statement.text(1));
    message.role = records::role_from_text(QLM_TRY(statement.text(2)));
    message.content = QLM_TRY(statement.text(3));
    message.model = QLM_TRY(statement.optional_text(4));
    message.created_at = parse_time(QLM_TRY(statement.text(5)));
    message.kind = QLM_TRY(statement.optional_text(6)).value_or("text");
    // Data that is not valid JSON does not fail the message: `data` just stays as constructed. A
    // column that is neither text nor NULL still does.
    if (auto data = QLM_TRY(statement.optional_text(7))) {
        if (auto parsed = json::parse(*data))
            message.data = std::move(*parsed);
    }
    return message;
}

Result<records::SessionRow> session_row(sqlite::Statement const& statement)
{
    records::SessionRow row;
    QLM_TRY(read_session_row(statement, row));
    return row;
}

// After an error the row is a mix: columns before the failing one are new, the rest still hold the
// previous row's values.
Result<> read_session_row(sqlite::Statement const& statement, records::SessionRow& row)
{
    row.id = QLM_TRY(statement.text_view(0));
    row.agent = QLM_TRY(statement.text_view(1));
    // NULL must clear the project, or the previous chat's would show here. A project already there
    // is assigned in place to reuse its memory.
    if (statement.is_null(2))
        row.project.reset();
    else if (row.project)
        *row.project = QLM_TRY(statement.text_view(2));
    else
        row.project.emplace(QLM_TRY(statement.text_view(2)));
    row.title = QLM_TRY(statement.text_view(3));
    row.provider = QLM_TRY(statement.text_view(4));
    row.model = QLM_TRY(statement.text_view(5));
    row.created_at = QLM_TRY(statement.text_view(6));
    row.updated_at = QLM_TRY(statement.text_view(7));
    row.origin_node = QLM_TRY(statement.text_view(8));
    return {};
}

// From column 5 on the order differs from store_message: kind, data, created_at here, against
// created_at, kind, data there.
Result<records::MessageRow> message_row(sqlite::Statement const& statement)
{
    records::MessageRow row;
    row.id = QLM_TRY(statement.text(0));
    row.session_id = QLM_TRY(statement.text(1));
    row.role = QLM_TRY(statement.text(2));
    row.content = QLM_TRY(statement.text(3));
    row.model = QLM_TRY(statement.optional_text(4));
    row.kind = QLM_TRY(statement.text(5));
    row.data = QLM_TRY(statement.optional_text(6));
    row.created_at = QLM_TRY(statement.text(7));
    row.origin_node = QLM_TRY(statement.text(8));
    return row;
}

Result<records::TombstonePair> tombstone(sqlite::Statement const& statement)
{
    std::string id = QLM_TRY(statement.text(0));
    std::string ts = QLM_TRY(statement.text(1));
    return records::TombstonePair {std::move(id), std::move(ts)};
}

} // namespace qlm::store::rows
