// Text models and picture parts loaded from files and folders made here, on a real Engine.
#include "core/local/catalog.hpp"
#include "core/local/models.hpp"
#include "tests/support/gguf_model.hpp"
#include "tests/unit/loadfile/fixture.hpp"

#include <fmt/format.h>

#include <thread>

namespace qlm::loadfile::testing {
namespace {

using test_support::get;
using test_support::put;

// The tests scale this size with integer arithmetic: 1.5 % less is 2,699,823,820 bytes and still
// passes, 3 % less is 2,658,709,752 and is refused. The size test goes with the file name below; a
// file of another name loads without it.
constexpr std::uint64_t QWEN_SIZE = 2'740'937'888; // the catalogue's Qwen3.5-4B-Q4_K_M.gguf
constexpr char QWEN_FILE[] = "Qwen3.5-4B-Q4_K_M.gguf";

// Only the file's size is set; the rest of the head stays at the defaults of the test model.
test_support::GgufModel sized(std::uint64_t bytes)
{
    test_support::GgufModel model;
    model.size_bytes = bytes;
    return model;
}

// A model file with a real GGUF head, its folder made first.
void gguf(stdfs::path const& path, test_support::GgufModel const& model = {})
{
    stdfs::create_directories(path.parent_path());
    test_support::write_gguf_model(path, model);
}

// Adds two readers to the fixture: the origin kept in a model's record, and the newest event a
// load has sent.
class TextModels : public Loading {
protected:
    // Goes through model_info, which also writes a record for a model that has none. A test that
    // must know whether a record exists has to look at meta_path before calling this.
    records::Origin origin_of(std::string const& file)
    {
        return local::model_info(*engine->local, file).origin;
    }
    // Needs at least one event sent before the call, since back() on an empty list is undefined.
    std::string last_event() { return events().back(); }
};

// Follows one import from copy to record, then repeats it over a file of the same name to show
// which half of the work is done again.
TEST_F(TextModels, AModelFileIsCopiedInWithItsOrigin)
{
    gguf(pick("Mine-Q4.gguf"), sized(9 * 1024 * 1024));
    auto loaded = load(ask("model-file", pick("Mine-Q4.gguf").string()));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "Mine-Q4.gguf is ready.");
    EXPECT_EQ(get(models() / "Mine-Q4.gguf"), get(pick("Mine-Q4.gguf")));
    // The copy grows under a name ending in .copying, and a finished load must leave none of it
    // behind.
    EXPECT_FALSE(stdfs::exists(models() / "Mine-Q4.gguf.copying"));
    auto const origin = origin_of("Mine-Q4.gguf");
    EXPECT_EQ(origin.source, "import");
    EXPECT_FALSE(origin.hf_repo);
    EXPECT_TRUE(origin.created);
    EXPECT_EQ(last_event(), R"({"done":true,"status":"Mine-Q4.gguf is ready."})");

    // Already there: kept as it is, only the record is written anew.
    put(models() / "Mine-Q4.gguf", get(pick("Mine-Q4.gguf")).substr(0, 200));
    // Without this removal, the "import" read at the end could be the record left by the first
    // load.
    stdfs::remove(local::meta_path(*engine->local, "Mine-Q4.gguf"));
    ASSERT_TRUE(load(ask("model-file", pick("Mine-Q4.gguf").string())));
    // The picked file is 9 MiB, so 200 bytes here proves that the second load did not copy over
    // the installed file.
    EXPECT_EQ(get(models() / "Mine-Q4.gguf").size(), 200u);
    EXPECT_EQ(origin_of("Mine-Q4.gguf").source, "import");
}

// One row for each way a pick fails: a folder whose name ends like a model's, a file with the
// wrong ending, and a file that starts with GGUF but has no readable head. The sentence for the
// first row shows that the ending alone does not let a folder through.
TEST_F(TextModels, AModelFilePickThatIsNoModelIsRefused)
{
    put(pick("notes.txt"), "x");
    put(pick("broken.gguf"), "GGUF and then nothing");
    stdfs::create_directories(pick("folder.gguf"));
    struct Case {
        char const* name;
        char const* sentence;
    } const cases[] = {
        {"folder.gguf", "Pick the file itself, not a folder."},
        {"notes.txt", "That is not a model file (.gguf)."},
        {"broken.gguf", "That file does not open as a model; it may be damaged or cut short."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(ask("model-file", pick(c.name).string())), c.sentence);
        EXPECT_FALSE(stdfs::exists(models() / c.name));
    }
    // A refusal reaches the caller as the returned error only; not even a final event is sent for
    // it.
    EXPECT_TRUE(events().empty());
}

// Uses a channel with room for one value to show that a load does not give up its final event when
// there is no room at that moment.
TEST_F(TextModels, TheFinalEventWaitsForRoom)
{
    gguf(pick("m.gguf"), sized(8 * 1024 * 1024));
    auto narrow = make_channel<json::Value>(1);
    // Takes the only place before the load starts, so the load meets a full channel.
    ASSERT_TRUE(narrow.sender.send(json::Value("ahead of the load")));
    // The channel is full all along: progress is dropped, the final event waits for the reader.
    std::thread loading([&] {
        // Runs on its own thread because the final send blocks until this test reads; called
        // directly, the load could wait for a reader that never comes.
        auto loaded = load_from_path(*engine, ask("model-file", pick("m.gguf").string()), narrow.sender);
        EXPECT_TRUE(loaded) << loaded.error().full_text();
    });
    EXPECT_EQ(*narrow.receiver.recv(), json::Value("ahead of the load"));
    // The time limit turns a final event that never arrives into a failed check instead of an
    // endless wait.
    auto final_event = narrow.receiver.recv_for(std::chrono::minutes(2));
    // Joined before the ASSERT below: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    loading.join();
    ASSERT_TRUE(final_event);
    EXPECT_EQ(json::to_string(*final_event), R"({"done":true,"status":"m.gguf is ready."})");
}

// Events are only a report. With nobody left to receive them, the load still has to finish the
// copy and return success.
TEST_F(TextModels, ALoadGoesOnWhenItsReaderHasGone)
{
    gguf(pick("m.gguf"), sized(8 * 1024 * 1024));
    auto gone = make_channel<json::Value>(1);
    {
        // The receiver moves into this block and is destroyed at its end, while the sender stays
        // alive for the load.
        auto receiver = std::move(gone.receiver);
    }
    auto loaded = load_from_path(*engine, ask("model-file", pick("m.gguf").string()), gone.sender);
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(get(models() / "m.gguf"), get(pick("m.gguf")));
}

// The picks folder stands in for the home folder, so ~/Downloads/model.gguf means
// pick("Downloads/model.gguf"). The spaces around the path must go first, or the tilde would not
// be its first character.
TEST_F(TextModels, ThePathIsTrimmedAndItsTildeExpanded)
{
    test_support::ScopedEnv home("HOME", picks.path().c_str());
    gguf(pick("Downloads/model.gguf"));
    auto loaded = load(ask("model-file", "  ~/Downloads/model.gguf  "));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_TRUE(stdfs::exists(models() / "model.gguf"));

    // Only a tilde followed by a forward slash is expanded here; with a backslash the path stays
    // as typed, and the sentence shows it that way.
    EXPECT_EQ(
        refusal(ask("model-file", "~\\Downloads\\model.gguf")), "Nothing is at ~\\Downloads\\model.gguf.");
    // For an expanded path the sentence names the full place that was searched, not the short form
    // typed.
    EXPECT_EQ(refusal(ask("model-file", "~/gone.gguf")),
        fmt::format("Nothing is at {}.", pick("gone.gguf").string()));
    // Item names are compared with their capitals, so Text-model is unknown even though the path
    // beside it leads to a good model.
    EXPECT_EQ(refusal(ask("Text-model", "~/Downloads/model.gguf")), "unknown item Text-model");
    EXPECT_EQ(refusal(ask("", "~")), "unknown item ");
}

// Takes files out of one folder step by step and loads the same catalogue model each time, so
// every step depends on what the ones before it left in the folder.
TEST_F(TextModels, ACatalogueModelIsFoundInItsFolder)
{
    // The catalogue's file and two others: the catalogue's is taken. Installed already, so its
    // size is tested and the copy skipped.
    gguf(pick("qwen/" + std::string(QWEN_FILE)), sized(QWEN_SIZE - QWEN_SIZE * 15 / 1000));
    gguf(pick("qwen/other-a.gguf"));
    gguf(pick("qwen/other-b.gguf"));
    gguf(pick("qwen/mmproj-F16.gguf"));
    put(models() / QWEN_FILE, "installed before");
    auto loaded = load(ask("text-model", pick("qwen").string(), "qwen3.5-4b"));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "Qwen 3.5 4B is ready. It can see pictures.");
    EXPECT_EQ(get(models() / QWEN_FILE), "installed before");
    // The picture part loses its own name and takes the model's inside image-parts; the shared
    // name is what ties the two together.
    EXPECT_EQ(get(models() / "image-parts" / QWEN_FILE), get(pick("qwen/mmproj-F16.gguf")));
    auto const origin = origin_of(QWEN_FILE);
    EXPECT_EQ(origin.source, "catalog");
    EXPECT_EQ(origin.hf_repo, "Qwen/Qwen3.5-4B");
    // The record keeps the catalogue's address for the picture part, although this part came from
    // the folder.
    EXPECT_EQ(origin.mmproj_url, local::catalog_entry_by_id("qwen3.5-4b")->mmproj_url);

    // Without the catalogue's file, two model files are one too many.
    stdfs::remove(pick("qwen/" + std::string(QWEN_FILE)));
    // Two candidates remain, other-a and other-b. The mmproj file is not counted as a model; if it
    // were, the load further down, with one model file left, would be refused too.
    EXPECT_EQ(refusal(ask("text-model", pick("qwen").string(), "qwen3.5-4b")),
        "That folder has several model files; pick the one you want.");
    // One of another name is installed under that name, as an import, with no size test.
    stdfs::remove(pick("qwen/other-b.gguf"));
    // In capitals the name counts neither as a picture part nor as a model file: the next load
    // reports the part as absent and still sees just one model.
    stdfs::rename(pick("qwen/mmproj-F16.gguf"), pick("qwen/MMPROJ.GGUF"));
    loaded = load(ask("text-model", pick("qwen").string(), "qwen3.5-4b"));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded,
        "Qwen 3.5 4B is ready. Its picture part was not in that folder; load it later to let it see "
        "pictures.");
    EXPECT_TRUE(stdfs::exists(models() / "other-a.gguf"));
    // The source says import because the file is not the catalogue's own, yet the repository is
    // still taken from the catalogue entry that was asked for.
    EXPECT_EQ(origin_of("other-a.gguf").source, "import");
    EXPECT_EQ(origin_of("other-a.gguf").hf_repo, "Qwen/Qwen3.5-4B");

    // Leaves only MMPROJ.GGUF in the folder.
    stdfs::remove(pick("qwen/other-a.gguf"));
    EXPECT_EQ(refusal(ask("text-model", pick("qwen").string(), "qwen3.5-4b")),
        "That folder has no model file (.gguf).");
    // The folder has no model at this point either, so this answer shows that the id is checked
    // before the folder.
    EXPECT_EQ(refusal(ask("text-model", pick("qwen").string(), "qwen9")), "unknown model qwen9");
}

// The limit holds in both directions. The test above passes at 1.5 % under the listed size; this
// one is refused at 3 % under and at 3 % over.
TEST_F(TextModels, ACatalogueFileMoreThanTwoPercentOffIsRefused)
{
    gguf(pick(QWEN_FILE), sized(QWEN_SIZE - QWEN_SIZE * 3 / 100));
    // Sizes are shown in units of a thousand million bytes: 2,658,709,752 becomes 2.66 GB and the
    // listed 2,740,937,888 becomes 2.74 GB.
    EXPECT_EQ(refusal(ask("text-model", pick(QWEN_FILE).string(), "qwen3.5-4b")),
        "Qwen3.5-4B-Q4_K_M.gguf is 2.66 GB, but the library lists 2.74 GB. It may be cut short.");
    EXPECT_FALSE(stdfs::exists(models() / QWEN_FILE));
    // Writes the same pick again, now with 2,823,166,024 bytes, which is shown as 2.82 GB.
    gguf(pick(QWEN_FILE), sized(QWEN_SIZE + QWEN_SIZE * 3 / 100));
    EXPECT_TRUE(refusal(ask("text-model", pick(QWEN_FILE).string(), "qwen3.5-4b"))
                    .starts_with("Qwen3.5-4B-Q4_K_M.gguf is 2.82 GB"));
}

// Picking a file limits the load to that file. The mmproj file next to it is neither installed nor
// reported as absent, so the sentence ends after "is ready."
TEST_F(TextModels, ACatalogueModelPickedAsAFileLooksForNoPicturePart)
{
    gguf(pick("dl/qwen-small.gguf"));
    gguf(pick("dl/mmproj-F16.gguf"));
    auto loaded = load(ask("text-model", pick("dl/qwen-small.gguf").string(), "qwen3.5-4b"));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "Qwen 3.5 4B is ready.");
    EXPECT_FALSE(stdfs::exists(models() / "image-parts" / "qwen-small.gguf"));
}

// The list gives paths as the repository has them, while the folder holds the bare files; the last
// part of each path is what has to match.
TEST_F(TextModels, ALibraryModelInPiecesComesFromItsFolder)
{
    test_support::write_split_set(pick("x"), "x", 3, 2'000'000);
    std::vector<LibFile> files;
    // The four zeros are fixed text in the format, so this naming works for piece numbers of one
    // digit.
    for (int k = 1; k <= 3; ++k)
        files.push_back({fmt::format("Q4_K_M/x-0000{}-of-00003.gguf", k), 2'000'000});
    // The pieces are looked for in the folder itself, not in a folder Q4_K_M.
    auto loaded = load(ask("library-model", pick("x").string(), {}, "maker/X-GGUF", files));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    // A model in pieces goes by the name of its first piece, in the sentence as well as in the
    // record.
    EXPECT_EQ(*loaded, "x-00001-of-00003.gguf is ready.");
    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(stdfs::file_size(models() / fmt::format("x-0000{}-of-00003.gguf", k)), 2'000'000u);
    EXPECT_EQ(origin_of("x-00001-of-00003.gguf").source, "hub");
    EXPECT_EQ(origin_of("x-00001-of-00003.gguf").hf_repo, "maker/X-GGUF");
    // Kept in a variable because find must return an iterator into the same list whose end() it is
    // compared with.
    auto const sent = events();
    EXPECT_NE(
        std::ranges::find(sent, R"({"done":true,"status":"x-00001-of-00003.gguf is ready."})"), sent.end());

    // The piece on disk has 2,000,000 bytes and the list now says 3,000,000. All three pieces are
    // installed by now, so the refusal shows that sizes are compared even for pieces that need no
    // copy.
    files[1].size_bytes = 3'000'000;
    EXPECT_EQ(refusal(ask("library-model", pick("x").string(), {}, {}, files)),
        "x-00002-of-00003.gguf is 2 MB, but the published file is 3 MB. It may be cut short.");
    // One picked file cannot satisfy a list of three, even when it is one of the pieces.
    EXPECT_EQ(refusal(ask("library-model", pick("x/x-00002-of-00003.gguf").string(), {}, {}, files)),
        "This model comes in several pieces; pick the folder that holds all of them.");
}

// With no list to go by, the piece numbers in the file names decide whether a set is complete.
TEST_F(TextModels, ALibraryModelWithoutAListFindsACompleteSet)
{
    test_support::write_split_set(pick("two"), "two", 2, 1'000'000);
    // A picture part beside the pieces must not disturb the search for the set.
    gguf(pick("two/mmproj-two.gguf"));
    auto loaded = load(ask("library-model", pick("two").string()));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "two-00001-of-00002.gguf is ready.");
    EXPECT_TRUE(stdfs::exists(models() / "two-00002-of-00002.gguf"));
    // No repository was given, so none is recorded.
    EXPECT_FALSE(origin_of("two-00001-of-00002.gguf").hf_repo);

    test_support::write_split_set(pick("half"), "half", 2, 1'000, {2});
    EXPECT_EQ(refusal(ask("library-model", pick("half").string())),
        "That folder does not hold every piece of one model.");
    // A single model file beside a broken set is the model.
    gguf(pick("half/single.gguf"));
    loaded = load(ask("library-model", pick("half").string(), {}, "m/single"));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "single.gguf is ready.");

    // By its name this is a complete set of one piece, so it passes the search and fails only when
    // its head is read.
    put(pick("bad/bad-00001-of-00001.gguf"), "not a model");
    EXPECT_TRUE(refusal(ask("library-model", pick("bad").string()))
                    .starts_with("The first piece does not open as a model: "));
    gguf(pick("one.gguf"));
    loaded = load(ask("library-model", pick("one.gguf").string(), {}, "m/one"));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "one.gguf is ready.");
    EXPECT_EQ(origin_of("one.gguf").hf_repo, "m/one");
}

// The file is in the folder and opens as a model, so its name, with two dots in a row, is the
// reason it is not accepted.
TEST_F(TextModels, ALibraryPieceWhoseNameIsNoPlainModelNameCountsAsMissing)
{
    gguf(pick("odd/a..b.gguf"));
    EXPECT_EQ(refusal(ask("library-model", pick("odd").string(), {}, {}, {{"dir/a..b.gguf", 0}})),
        "That folder does not hold every piece of one model.");
    EXPECT_FALSE(stdfs::exists(models() / "a..b.gguf"));
}

// Here the id is the file name of an installed model, not a catalogue id, and the part is stored
// under that name.
TEST_F(TextModels, APicturePartJoinsAnInstalledModel)
{
    gguf(models() / "m.gguf");
    gguf(pick("mmproj-m.gguf"));
    gguf(pick("MMPROJ.GGUF"));
    put(pick("mmproj-broken.gguf"), "no");
    auto loaded = load(ask("picture-part", pick("mmproj-m.gguf").string(), "m.gguf"));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "It can see pictures now.");
    EXPECT_EQ(get(models() / "image-parts" / "m.gguf"), get(pick("mmproj-m.gguf")));

    // Each row has a single fault. MMPROJ.GGUF, for example, has a good head and an installed
    // model to join, so its name alone causes the refusal.
    struct Case {
        char const* name;
        std::string file;
        std::string id;
        std::string sentence;
    } const cases[] = {
        {"not installed", "mmproj-m.gguf", "other.gguf", "That model is not installed here."},
        {"upper case", "MMPROJ.GGUF", "m.gguf",
            "A picture part is a .gguf file, usually named mmproj-\u2026"},
        {"a folder", "", "m.gguf", "Pick the file itself, not a folder."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(ask("picture-part", pick(c.file).string(), c.id)), c.sentence);
    }
    // Only the start is compared, because the reader's own reason follows the colon.
    EXPECT_TRUE(refusal(ask("picture-part", pick("mmproj-broken.gguf").string(), "m.gguf"))
                    .starts_with("That file does not open as a picture part: "));
}

TEST_F(TextModels, APicturePartIdThatClimbsOutIsRefused)
{
    // Without the name rule, models/../escape.gguf would be "installed" and the part written
    // beside the models folder.
    gguf(paths.data_root / "escape.gguf");
    // The part itself is good, which leaves the id as the only cause for a refusal.
    gguf(pick("mmproj-m.gguf"));
    // The second id puts a folder name in front of the climb, so a rule that looked only for
    // leading dots would miss it.
    for (auto const* id : {"../escape.gguf", "image-parts/../../escape.gguf", ""}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(refusal(ask("picture-part", pick("mmproj-m.gguf").string(), id)),
            "That model is not installed here.");
    }
    EXPECT_FALSE(stdfs::exists(models() / "escape.gguf"));
    // The refusal has to come before any folder is made, not just before the part is written.
    EXPECT_FALSE(stdfs::exists(models() / "image-parts"));
}

} // namespace
} // namespace qlm::loadfile::testing
