#include "core/account/account.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qlm::account {
namespace {

using test_support::TempDir;

class LocalAccountsTest : public testing::Test {
protected:
    config::DataPaths in(std::string const& folder) const
    {
        return {dir.path() / "accounts" / folder, dir.path()};
    }
    std::vector<std::string> folders() const
    {
        std::vector<std::string> out;
        for (auto const& entry : config::read_account_index(in("guest")))
            out.push_back(entry.id + "=" + entry.folder);
        return out;
    }
    TempDir dir;
};

TEST_F(LocalAccountsTest, AccountsGetTheirFoldersAndSignInsSwitchToThem)
{
    // The guest folder nobody owns becomes the first account's.
    EXPECT_EQ(register_local_account(in("guest"), "acc-1", "a@x", "A"), std::nullopt);
    // A second account while the first one's folder is current gets a folder of its own.
    EXPECT_EQ(register_local_account(in("guest"), "acc/2!", "b@x", "B"), "acc2");
    // A name taken on disk or by an entry gets a number.
    std::filesystem::create_directories(dir.path() / "accounts" / "acc3");
    EXPECT_EQ(register_local_account(in("guest"), "acc3", "", ""), "acc3-2");
    EXPECT_EQ(register_local_account(in("guest"), "acc3x!", "", ""), "acc3x");
    EXPECT_EQ(register_local_account(in("guest"), "###", "", ""), "account");
    EXPECT_EQ(folders(),
        (std::vector<std::string> {
            "acc-1=guest", "acc/2!=acc2", "acc3=acc3-2", "acc3x!=acc3x", "###=account"}));

    // Signing in again updates the entry in its place and switches back to its folder.
    auto const before = config::read_account_index(in("guest"));
    EXPECT_EQ(register_local_account(in("guest"), "acc/2!", "new@x", "Bee"), "acc2");
    EXPECT_EQ(register_local_account(in("acc2"), "acc/2!", "new@x", "Bee"), std::nullopt);
    auto const after = config::read_account_index(in("guest"));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[1].email, "new@x");
    EXPECT_EQ(after[1].name, "Bee");

    remove_from_index(in("guest"), "acc3");
    EXPECT_EQ(
        folders(), (std::vector<std::string> {"acc-1=guest", "acc/2!=acc2", "acc3x!=acc3x", "###=account"}));
}

TEST_F(LocalAccountsTest, SignOutGoesToAGuestFolderNoAccountUses)
{
    EXPECT_EQ(guest_folder_name(in("guest")), std::nullopt); // nobody's folder: stay
    // Only the folder names it leaves behind are checked.
    (void)register_local_account(in("guest"), "acc-1", "a@x", "A");
    EXPECT_EQ(guest_folder_name(in("guest")), "guest-2");
    // Only the folder names it leaves behind are checked.
    (void)register_local_account(in("guest"), "acc-2", "b@x", "B");
    EXPECT_EQ(guest_folder_name(in("acc-2")), "guest-2");
    EXPECT_EQ(guest_folder_name(in("unlisted")), std::nullopt);
}

TEST_F(LocalAccountsTest, TheSingleFolderLayoutKeepsNoList)
{
    config::DataPaths const single {dir.path(), dir.path()};
    EXPECT_EQ(register_local_account(single, "acc-1", "a@x", "A"), std::nullopt);
    EXPECT_EQ(guest_folder_name(single), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "accounts" / "index.json"));
}

} // namespace
} // namespace qlm::account
