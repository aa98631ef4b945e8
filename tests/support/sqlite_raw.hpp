#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A plain SQLite connection on a test's database file: to look at what the code stored, and to
// prepare old files or break things on purpose.
namespace qlm::test_support {

class RawDb {
public:
    explicit RawDb(std::filesystem::path const& path)
    {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(m_db);
        sqlite3_busy_timeout(m_db, 5000);
    }
    RawDb(RawDb const&) = delete;
    RawDb& operator=(RawDb const&) = delete;
    ~RawDb() { sqlite3_close(m_db); }

    // True when the statements ran; a failure is the test's failure.
    bool exec(std::string const& sql)
    {
        char* message = nullptr;
        bool const ran = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
        if (!ran)
            ADD_FAILURE() << sql << ": " << (message ? message : "");
        sqlite3_free(message);
        return ran;
    }

    // Every row, each column as text (none for NULL).
    std::vector<std::vector<std::optional<std::string>>> rows(std::string const& sql)
    {
        std::vector<std::vector<std::optional<std::string>>> out;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
            return out;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            auto& row = out.emplace_back();
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                auto const* text = sqlite3_column_text(statement, i);
                if (text)
                    row.emplace_back(std::string(reinterpret_cast<char const*>(text),
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, i))));
                else
                    row.emplace_back(std::nullopt);
            }
        }
        sqlite3_finalize(statement);
        return out;
    }

    // The first column of the first row; empty text when there is none or it is NULL.
    std::string text(std::string const& sql)
    {
        auto all = rows(sql);
        if (all.empty() || all[0].empty() || !all[0][0])
            return {};
        return *all[0][0];
    }

    long long count(std::string const& table) { return std::stoll(text("SELECT COUNT(*) FROM " + table)); }

    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

} // namespace qlm::test_support
