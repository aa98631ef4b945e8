#pragma once

#include <type_traits>
#include <vector>

#include "core/records/message.hpp"
#include "core/records/session.hpp"
#include "core/store/sqlite.hpp"

// Rows of the current result of a statement turned into records, the columns taken by position in
// the order of the statements' SELECT lists.
namespace qlm::store::rows {

// SELECT id, agent, project, title, provider, model, created_at, updated_at
Result<records::StoreSession> store_session(sqlite::Statement const& statement);

// SELECT id, session_id, role, content, model, created_at, kind, data
Result<records::StoreMessage> store_message(sqlite::Statement const& statement);

// SELECT id, agent, project, title, provider, model, created_at, updated_at, origin_node
Result<records::SessionRow> session_row(sqlite::Statement const& statement);
// The same row read into one already there: texts as long as its own take no new memory.
Result<> read_session_row(sqlite::Statement const& statement, records::SessionRow& row);

// SELECT id, session_id, role, content, model, kind, data, created_at, origin_node
Result<records::MessageRow> message_row(sqlite::Statement const& statement);

// SELECT id, ts
Result<records::TombstonePair> tombstone(sqlite::Statement const& statement);

// Runs the statement to its end, turning every row with `read`; one unreadable row fails it all.
template <typename Read>
auto read_all(sqlite::Statement& statement, Read&& read)
    -> Result<std::vector<typename std::invoke_result_t<Read, sqlite::Statement const&>::value_type>>
{
    std::vector<typename std::invoke_result_t<Read, sqlite::Statement const&>::value_type> out;
    while (QLM_TRY(statement.step()))
        out.push_back(QLM_TRY(read(statement)));
    return out;
}

} // namespace qlm::store::rows
