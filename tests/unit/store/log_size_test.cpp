#include "tests/unit/store/store_fixture.hpp"

#include <filesystem>

namespace qlm::store {
namespace {

namespace stdfs = std::filesystem;

class LogSizeTest : public StoreTest {
protected:
    std::uintmax_t log_size() const { return stdfs::file_size(path.string() + "-wal"); }
};

TEST_F(LogSizeTest, ACommitOverwritesTheSizedLogAndARecoveryFindsEveryMessage)
{
    auto chat = new_chat();
    ASSERT_TRUE(append_user(store, chat.id, "before", std::nullopt));
    auto const before = log_size();
    ASSERT_TRUE(presize_log(store)) << presize_log(store).error().full_text();
    auto const sized = log_size();
    // 1,000 pages of 4 KiB with their frame headers, and room for the transaction past the mark.
    EXPECT_GT(sized, before);
    EXPECT_GE(sized, 32u + 1000u * (4096u + 24u));
    // Sizing again leaves it.
    ASSERT_TRUE(presize_log(store));
    EXPECT_EQ(log_size(), sized);

    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(append_user(store, chat.id, "after " + std::to_string(i), std::nullopt));
    EXPECT_EQ(log_size(), sized);

    // The files as a crash would leave them, the log not checkpointed: opened again, the zeros
    // after the last frame end the recovery and nothing stored is lost.
    auto const copy = dir.path() / "copy";
    stdfs::create_directories(copy);
    stdfs::copy_file(path, copy / "koltrane.db");
    stdfs::copy_file(path.string() + "-wal", copy / "koltrane.db-wal");
    auto reopened = QLM_MUST(open(copy / "koltrane.db", "node-a"));
    auto messages = QLM_MUST(list_messages(reopened, chat.id));
    ASSERT_EQ(messages.size(), 21u);
    EXPECT_EQ(messages.front().content, "before");
    EXPECT_EQ(messages.back().content, "after 19");
    ASSERT_TRUE(append_user(reopened, chat.id, "later", std::nullopt));
    EXPECT_EQ(QLM_MUST(list_messages(reopened, chat.id)).size(), 22u);
}

} // namespace
} // namespace qlm::store
