#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

// The columns of plain SQLite's current row as the benchmarks' baselines read them: as strings.
namespace qlm::bench {

inline std::string column(sqlite3_stmt* statement, int index)
{
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, index));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

inline std::optional<std::string> optional_column(sqlite3_stmt* statement, int index)
{
    if (sqlite3_column_type(statement, index) == SQLITE_NULL)
        return std::nullopt;
    return column(statement, index);
}

} // namespace qlm::bench
