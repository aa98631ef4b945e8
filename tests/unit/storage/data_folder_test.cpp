/*
 * Lays out small data folders on disk and checks how they are measured, listed and cleaned up. The
 * DataFolder tests share one fixture: files are put below a scratch root, then overview, clear or
 * remove_leftover runs on the same paths. File sizes are small and mostly distinct, so a wrong sum
 * points to the file that caused it. Link targets lie outside the root to prove that neither
 * measuring nor deleting follows a link. The last test walks hand-made groups without touching the
 * disk.
 */
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/local/local_state.hpp"
#include "core/media/media.hpp"
#include "core/runners/runners.hpp"
#include "core/storage/storage.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <filesystem>
#include <string>

namespace qlm::storage {
namespace {

namespace stdfs = std::filesystem;
using test_support::put;

// Sets the modification time `days` whole days and an hour back.
void age(stdfs::path const& path, int days)
{
    struct timespec times[2] {};
    // The extra hour keeps the age clear of the day boundary: 7 days and 1 hour is still 7 whole
    // days however the clock has been rounded. Both access and modification time are set. Call
    // this after the last write, since writing a file or adding to a folder renews its time.
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - static_cast<std::time_t>(days) * 86'400 - 3600;
    // With AT_SYMLINK_NOFOLLOW a link's own time would change, not its target's. The assertion
    // ends only this helper, not the calling test.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Gives each test its own scratch folder, with the data folder one level below it so that there is
// room for files outside the data.
class DataFolder : public ::testing::Test {
protected:
    stdfs::path root() const { return dir.path() / "data"; }
    config::DataPaths paths() const { return {root() / "accounts" / "a", root()}; }

    // Runs overview with a local provider whose runner table is empty. A failure is recorded and a
    // null value returned, so the calling test runs on.
    json::Value overview_of(config::MediaConfig const& media = {}) const
    {
        auto const state = local::new_local_provider(paths(), std::make_shared<runners::RunnerTable>(), "");
        auto value = overview(paths(), *state, media);
        EXPECT_TRUE(value) << value.error().message();
        return value ? *value : json::Value();
    }

    // Returns a reference into the answer, which must therefore outlive it and must hold a
    // "groups" array. An unknown id gives a static null value, so that the reference stays valid
    // in that case too.
    json::Value const& lines_of(json::Value const& answer, std::string_view id) const
    {
        for (auto const& group : *answer["groups"].as_array()) {
            if (group["id"].as_string() == id)
                return group["lines"];
        }
        static json::Value const none;
        return none;
    }

    test_support::TempDir dir;
};

// The lines as texts, sorted: lines of a folder's entries come in its listing order.
std::set<std::string> line_texts(json::Value const& lines)
{
    std::set<std::string> texts;
    for (auto const& line : *lines.as_array())
        texts.insert(json::to_string(line));
    return texts;
}

TEST_F(DataFolder, AnEmptyDataFolderHasFiveEmptyGroups)
{
    stdfs::create_directories(root());
    auto const answer = overview_of();
    // All five groups appear even when they have no lines, and "caches" and "account" carry no
    // "page". The keep_free value is 10 × 1024³ bytes. The root is pasted in unescaped, so it must
    // hold no character that JSON would escape.
    EXPECT_EQ(json::to_string(answer),
        R"({"free_bytes":0,"groups":[{"id":"text","lines":[],"page":"models","title":"Text models"},)"
        R"({"id":"media","lines":[],"page":"media","title":"Picture, video, music and voice models"},)"
        R"({"id":"runtime","lines":[],"page":"engines","title":"Engines and runners"},)"
        R"({"id":"caches","lines":[],"title":"Caches and scratch"},)"
        R"({"id":"account","lines":[],"title":"Your agents and chats"}],"keep_free":10737418240,)"
        R"("shared_dir":")" + root().string() + R"(","stale_partials":[],"total_bytes":0})");
}

TEST_F(DataFolder, EveryLineKindWithAgesLinksAndOwnFiles)
{
    // Size and age match the name, 6 and 7, to sit on either side of the limit: a partial counts
    // as stale from 7 days on. The name shown and the file to remove both come from the file name
    // without ".part".
    put(root() / "models" / "six.gguf.part", "123456");
    age(root() / "models" / "six.gguf.part", 6);
    put(root() / "models" / "seven.gguf.part", "1234567");
    age(root() / "models" / "seven.gguf.part", 7);
    put(root() / "models" / "media" / "whisper" / "base" / "model.bin", "12345678");
    // These two empty folders give a single "Speaking voice" line of 0 bytes between them.
    stdfs::create_directories(root() / "models" / "media" / "kokoro");
    stdfs::create_directories(root() / "models" / "voices");
    stdfs::create_directories(root() / "runtime" / "llama");
    put(root() / "runtime" / "llama.part", "12345");
    // The age is set on the folder alone while the file inside is new; the expected age_days of 9
    // shows that a leftover's age is that of its top folder. Its 3 bytes come from the file
    // inside.
    put(root() / "runtime" / "engine.unpack" / "a" / "b", "123");
    age(root() / "runtime" / "engine.unpack", 9);
    // A link inside a measured folder counts nothing, whatever it points to.
    put(dir.path() / "elsewhere" / "big", std::string(1000, 'b'));
    put(root() / "tmp" / "t", "1234");
    stdfs::create_directory_symlink(dir.path() / "elsewhere", root() / "tmp" / "link");
    // An empty cache folder gets no line, unlike the empty engine folder above, which is listed
    // with 0 bytes.
    stdfs::create_directories(root() / "hf-cache");
    put(root() / "logs" / "quillmere.log", "12");
    put(root() / "accounts" / "a" / "koltrane.db", "123456");
    // The write-ahead file is not counted: the database line below shows the 6 bytes of the main
    // file alone.
    put(root() / "accounts" / "a" / "koltrane.db-wal", std::string(100, 'w'));
    // Agents and skills share one line, so these 2 bytes and the 3 of the next file add up to 5.
    put(root() / "accounts" / "a" / "agents" / "x" / "agent.toml", "12");
    put(root() / "accounts" / "a" / "skills" / "y" / "SKILL.md", "123");
    // The person's own model file: shown, never counted.
    put(dir.path() / "mine.safetensors", std::string(100, 'm'));
    config::MediaConfig media;
    config::CustomMedia mine;
    mine.repo = "local/mine";
    mine.kind = "image";
    mine.label = "Mine";
    media.custom.push_back(mine);
    // The configuration gives the label and this file gives the path, joined by the repo name
    // "local/mine"; the line needs both.
    put(media::local_paths_file(paths()),
        json::to_string(json::Object {{"local/mine", (dir.path() / "mine.safetensors").string()}}));

    auto const answer = overview_of(media);
    EXPECT_EQ(line_texts(lines_of(answer, "text")),
        (std::set<std::string> {
            R"({"age_days":7,"bytes":7,"detail":"part of a stopped download","name":"Seven","partial":true,)"
            R"("remove":{"file":"seven.gguf","kind":"text-part"}})",
            R"({"age_days":6,"bytes":6,"detail":"part of a stopped download","name":"Six","partial":true,)"
            R"("remove":{"file":"six.gguf","kind":"text-part"}})"}))
        << json::to_string(answer);
    EXPECT_EQ(json::to_string(lines_of(answer, "media")),
        R"([{"bytes":100,"detail":"your own file or folder; the app never deletes it","name":"Mine","own":true},)"
        R"({"bytes":8,"detail":"speech to text","name":"Hearing: base"},)"
        R"({"bytes":0,"detail":"text to speech","name":"Speaking voice"}])");
    // The installed engine must come before the leftovers. Their order among themselves depends on
    // the folder listing, so the full set is compared without order below.
    EXPECT_EQ(json::to_string((*lines_of(answer, "runtime").as_array())[0]),
        R"({"bytes":0,"detail":"llama","name":"Text model runtime"})");
    EXPECT_EQ(line_texts(lines_of(answer, "runtime")),
        (std::set<std::string> {R"({"bytes":0,"detail":"llama","name":"Text model runtime"})",
            R"({"age_days":9,"bytes":3,"detail":"left by a stopped install","name":"engine.unpack","partial":true,)"
            R"("remove":{"kind":"runtime-leftover","name":"engine.unpack"}})",
            R"({"age_days":0,"bytes":5,"detail":"left by a stopped install","name":"llama.part","partial":true,)"
            R"("remove":{"kind":"runtime-leftover","name":"llama.part"}})"}));
    // Logs are listed with a null "remove", in line with clear refusing "logs".
    EXPECT_EQ(json::to_string(lines_of(answer, "caches")),
        R"([{"bytes":4,"detail":"pictures and files in the making; safe to clear","name":"Scratch files",)"
        R"("remove":{"dir":"tmp","kind":"clear"}},)"
        R"({"bytes":2,"detail":"the app's own record of what happened","name":"Logs","remove":null}])");
    EXPECT_EQ(json::to_string(lines_of(answer, "account")),
        R"([{"bytes":6,"detail":"the database","name":"Chats and memory"},)"
        R"({"bytes":5,"detail":"instructions, memory and skills","name":"Agents"}])");
    // 7 + 6 + 8 + 0 + 0 + 3 + 5 + 4 + 2 + 6 + 5; the own 100 bytes left out.
    EXPECT_EQ(answer["total_bytes"].as_u64(), 46u);
    auto const* stale = answer["stale_partials"].as_array();
    ASSERT_NE(stale, nullptr);
    // Six at 6 days and llama.part at 0 days are partial but not old enough; Seven at 7 and
    // engine.unpack at 9 are.
    ASSERT_EQ(stale->size(), 2u);
    // In group order: the text model's before the install's.
    EXPECT_EQ((*stale)[0]["name"].as_string(), "Seven");
    EXPECT_EQ((*stale)[1]["name"].as_string(), "engine.unpack");
}

TEST_F(DataFolder, ClearingEmptiesTheFolderAndLeavesWhatALinkPointsTo)
{
    put(root() / "tmp" / "a", "1234");
    put(root() / "tmp" / "sub" / "b", "12");
    put(dir.path() / "kept" / "precious", "keep me");
    stdfs::create_directory_symlink(dir.path() / "kept", root() / "tmp" / "link");
    auto const freed = clear(paths(), "tmp");
    ASSERT_TRUE(freed) << freed.error().message();
    // 4 bytes of "a" and 2 of "sub/b"; the link adds nothing for the file it leads to.
    EXPECT_EQ(*freed, 6u);
    // The folder itself must survive, only its contents go.
    EXPECT_TRUE(stdfs::is_directory(root() / "tmp"));
    EXPECT_TRUE(stdfs::is_empty(root() / "tmp"));
    EXPECT_EQ(fs::read_file(dir.path() / "kept" / "precious").value(), "keep me");

    // A missing folder: nothing freed, nothing made.
    EXPECT_EQ(clear(paths(), "hf-cache").value(), 0u);
    EXPECT_FALSE(stdfs::exists(root() / "hf-cache"));
    // Names must match exactly: another case, a trailing slash or an empty name is refused, and so
    // are real folders that may not be cleared, such as "logs" and "models".
    for (std::string_view name : {"logs", "ui-pack", "TMP", "tmp/", "", "models"}) {
        SCOPED_TRACE(name);
        auto const refused = clear(paths(), name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), NOT_CLEARABLE);
    }
}

TEST_F(DataFolder, LeftoversOfStoppedInstalls)
{
    put(root() / "runtime" / "llama.part", "12345");
    put(root() / "runtime" / "engine.unpack" / "x" / "y", "123");
    put(dir.path() / "outside" / "z", "keep");
    stdfs::create_directory_symlink(dir.path() / "outside", root() / "runtime" / "node.unpack");

    // The result is the number of bytes freed, for a single file as for the whole tree of the next
    // leftover.
    EXPECT_EQ(remove_leftover(paths(), "llama.part").value(), 5u);
    EXPECT_FALSE(stdfs::exists(root() / "runtime" / "llama.part"));
    EXPECT_EQ(remove_leftover(paths(), "engine.unpack").value(), 3u);
    EXPECT_FALSE(stdfs::exists(root() / "runtime" / "engine.unpack"));
    // The link goes as itself; what it points to stays.
    EXPECT_EQ(remove_leftover(paths(), "node.unpack").value(), 0u);
    // symlink_status looks at the link itself, so a link left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root() / "runtime" / "node.unpack")));
    EXPECT_EQ(fs::read_file(dir.path() / "outside" / "z").value(), "keep");
    // A leftover that is already gone frees 0 bytes and is no error, so a removal can be repeated.
    EXPECT_EQ(remove_leftover(paths(), "missing.part").value(), 0u);

    // The first name lacks the ".part" or ".unpack" ending. The others have it but contain a
    // slash, backslash or colon, which could lead out of the runtime folder.
    for (std::string_view name : {"llama.zip", "a/b.part", "a\\b.unpack", "C:x.part", "../runtime.part"}) {
        SCOPED_TRACE(name);
        auto const refused = remove_leftover(paths(), name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), NOT_A_LEFTOVER);
    }
}

TEST(StalePartials, TheWalkYieldsEachStaleLineOnce)
{
    // "b" is too young, the second group has no lines at all, and "c" is old enough but not
    // partial, which leaves "a" and "d".
    json::Array const groups {
        json::Object {{"lines", json::Array {json::Object {{"age_days", 8}, {"name", "a"}, {"partial", true}},
                                    json::Object {{"age_days", 3}, {"name", "b"}, {"partial", true}}}}},
        json::Object {{"title", "no lines"}},
        json::Object {{"lines", json::Array {json::Object {{"age_days", 7}, {"name", "c"}, {"partial", false}},
                                    json::Object {{"age_days", 7}, {"name", "d"}, {"partial", true}}}}},
    };
    // The position carries the walk from call to call: each call goes on behind the line found
    // last, across groups, until nullptr marks the end.
    LinePosition position;
    auto const* first = first_stale_partial(groups, position);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ((*first)["name"].as_string(), "a");
    auto const* second = first_stale_partial(groups, position);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ((*second)["name"].as_string(), "d");
    EXPECT_EQ(first_stale_partial(groups, position), nullptr);
}

} // namespace
} // namespace qlm::storage
