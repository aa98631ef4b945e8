/*
 * Checks that the scripts carried in the program equal the files in the source tree, and that
 * write_scripts brings a data folder to that state. It replaces edited copies, removes two old
 * names, leaves a foreign file alone and skips a copy that already matches. The tests that touch
 * the disk build DataPaths from the account folder and the folder above "scripts".
 */
#include "core/engine/engine.hpp"
#include "core/scripts/scripts.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace qlm::training {
namespace {

using test_support::get;
using test_support::put;
using test_support::TempDir;

std::string source_file(std::string const& name)
{
    return get(std::filesystem::path(QLM_SOURCE_DIR) / "scripts" / name);
}

TEST(Scripts, CarriedByteForByte)
{
    for (auto const* name : {scripts::TRAIN_SCRIPT, scripts::MEDIA_SCRIPT}) {
        SCOPED_TRACE(name);
        auto const text = scripts::script_text(name);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text, source_file(name));
    }
    // An unknown name gives empty text and not an error, which is why the loop above also rules
    // out an empty result for the two real names.
    EXPECT_TRUE(scripts::script_text("finetune-lora.py").empty());
}

TEST(Scripts, WrittenOverHandEditsWithTheOldOnesRemoved)
{
    TempDir dir;
    config::DataPaths paths {dir.path() / "accounts" / "a", dir.path()};
    auto const folder = dir.path() / "scripts";
    put(folder / "qlm-media.py", "# edited by hand\n");
    put(folder / "finetune-lora.py", "old");
    put(folder / "chatterbox-server.py", "old");
    // A name that is neither carried nor one of the old ones, so the clean-up must not sweep the
    // whole folder.
    put(folder / "mine.py", "kept");
    write_scripts(paths);
    EXPECT_EQ(get(folder / "qlm-media.py"), source_file("qlm-media.py"));
    EXPECT_EQ(get(folder / "qlm-train.py"), source_file("qlm-train.py"));
    EXPECT_FALSE(std::filesystem::exists(folder / "finetune-lora.py"));
    EXPECT_FALSE(std::filesystem::exists(folder / "chatterbox-server.py"));
    EXPECT_EQ(get(folder / "mine.py"), "kept");
    EXPECT_TRUE(std::filesystem::is_directory(paths.account_dir / "training" / "datasets"));
    EXPECT_TRUE(std::filesystem::is_directory(paths.account_dir / "training" / "jobs"));
}

TEST(Scripts, ACopyThatHoldsTheSameBytesIsNotWrittenAgain)
{
    TempDir dir;
    config::DataPaths paths {dir.path() / "accounts" / "a", dir.path()};
    auto const train = dir.path() / "scripts" / "qlm-train.py";
    auto const media = dir.path() / "scripts" / "qlm-media.py";
    write_scripts(paths);
    // The inode number tells a replaced file from an untouched one even when the bytes are equal.
    auto inode = [](std::filesystem::path const& path) {
        struct stat info { };
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_ino;
    };
    auto const train_inode = inode(train);
    // A whole write puts a new file in place; one script edited by hand is written again alone.
    put(media, "# edited by hand\n");
    // Taken after the edit, so the change seen below comes from write_scripts and not from put.
    auto const edited_inode = inode(media);
    write_scripts(paths);
    EXPECT_EQ(inode(train), train_inode);
    EXPECT_NE(inode(media), edited_inode);
    EXPECT_EQ(get(media), source_file("qlm-media.py"));
}

TEST(Scripts, AFolderThatCannotBeMadeIsNoFailure)
{
    TempDir dir;
    // A plain file holds the name of the folder, so the folder cannot be created; the call must
    // still go on to make the training folders.
    put(dir.path() / "scripts", "a file where the folder should be");
    config::DataPaths paths {dir.path() / "accounts" / "a", dir.path()};
    write_scripts(paths);
    EXPECT_EQ(get(dir.path() / "scripts"), "a file where the folder should be");
    EXPECT_TRUE(std::filesystem::is_directory(paths.account_dir / "training" / "jobs"));
}

// The node writes them once it answers (the headless start test); making the Engine, which comes
// before the port is served, leaves them alone.
TEST(Scripts, TheEngineLeavesThemToTheNode)
{
    TempDir dir;
    config::DataPaths paths {dir.path() / "accounts" / "a", dir.path()};
    std::filesystem::create_directories(paths.account_dir);
    // One script is edited and the other is absent, so both an overwrite and a first write would
    // show.
    put(dir.path() / "scripts" / "qlm-train.py", "# edited\n");
    auto engine = engine::create(paths);
    ASSERT_TRUE(engine) << engine.error().full_text();
    EXPECT_EQ(get(dir.path() / "scripts" / "qlm-train.py"), "# edited\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "scripts" / "qlm-media.py"));
}

} // namespace
} // namespace qlm::training
