// Media, hearing and voice models loaded from folders made here, on a real Engine and the real
// media catalogue (a model added in the settings gives an entry of the test's own).
#include "core/config/media_settings.hpp"
#include "core/media/media.hpp"
#include "tests/unit/loadfile/fixture.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qlm::loadfile::testing {
namespace {

using test_support::get;
using test_support::put;

constexpr char Z_IMAGE[] = "Tongyi-MAI/Z-Image-Turbo"; // "Z-Image Turbo", the general diffusers files

// Most tests here compare the whole list of stored files, which shows both what was copied and
// what was left behind or cleared away.
class MediaModels : public Loading {
protected:
    stdfs::path media() const { return paths.data_root / "models" / "media"; }

    // The files under a folder, relative, sorted.
    std::vector<std::string> files(stdfs::path const& folder) const
    {
        std::vector<std::string> found;
        for (auto const& entry : stdfs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                found.push_back(stdfs::relative(entry.path(), folder).string());
        // Directory iteration has no fixed order, so the list is sorted to match expectations
        // written in sorted order.
        std::ranges::sort(found);
        return found;
    }

    // A file of `size` bytes that takes no room on the disk.
    void sparse(stdfs::path const& path, std::uint64_t size) const
    {
        // resize_file needs an existing file, so an empty one is made first and then extended
        // without writing data.
        put(path, "");
        stdfs::resize_file(path, size);
    }
};

// The pick is the cache folder, yet the files are taken from the revision under snapshots and
// stored without that prefix. The model's file list decides what is copied:
// "vae/deep/weights.safetensors" comes along because the star crosses folders, while unet,
// README.md and the hidden .cache stay out.
TEST_F(MediaModels, AHubCacheFolderIsCopiedFromItsFirstRevision)
{
    auto const cache = pick("models--Tongyi-MAI--Z-Image-Turbo");
    auto const revision = cache / "snapshots" / "4f2a";
    put(cache / "refs" / "main", "4f2a");
    put(revision / "model_index.json", R"({"_class_name": "ZImagePipeline"})");
    put(revision / "scheduler" / "scheduler_config.json", "{}");
    put(revision / "vae" / "config.json", "{}");
    put(revision / "vae" / "deep" / "weights.safetensors", "w");
    put(revision / "unet" / "x.bin", "not in the list");
    put(revision / "README.md", "not in the list");
    put(revision / ".cache" / "vae" / "lock", "hidden");
    // The stored folder is the repo name with "/" turned into "--". The exact file list below
    // proves that an older copy is replaced, not merged with the new one.
    put(media() / "local" / "Tongyi-MAI--Z-Image-Turbo" / "old.bin", "an older copy");

    auto loaded = load(ask("media-model", cache.string(), {}, Z_IMAGE));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "Z-Image Turbo is ready.");
    EXPECT_EQ(files(media() / "local" / "Tongyi-MAI--Z-Image-Turbo"),
        (std::vector<std::string> {"model_index.json", "scheduler/scheduler_config.json", "vae/config.json",
            "vae/deep/weights.safetensors"}));
    auto const sent = events();
    // The last event carries the same sentence that the load returns.
    EXPECT_EQ(sent.back(), R"({"done":true,"status":"Z-Image Turbo is ready."})");
}

// Each case stops at a different check. The repo is looked up first: "no-index" with an unknown
// repo is refused for the repo, and with a known one for its missing index. A config.json alone
// passes the check for an index at the top, but then fails on the model's own list of needed
// files.
TEST_F(MediaModels, AMediaFolderThatIsNotTheModelIsRefused)
{
    // Neither a plain file under snapshots nor a link with no folder behind it counts as a
    // revision.
    put(pick("empty-cache/snapshots/.keep"), "");
    stdfs::create_directories(pick("link-cache/snapshots"));
    stdfs::create_directory_symlink(pick("elsewhere"), pick("link-cache/snapshots/rev"));
    // This config.json lies in vae, not at the top, so it does not make the folder a model.
    put(pick("no-index/vae/config.json"), "{}");
    put(pick("bad-index/model_index.json"), "{");
    put(pick("bad-config/config.json"), "[1,");
    put(pick("config-only/config.json"), "{}");
    put(pick("a-file"), "x");
    struct Case {
        char const* folder;
        std::string repo;
        std::string sentence;
    } const cases[] = {
        {"no-index", "someone/unknown", "unknown model someone/unknown"},
        {"a-file", Z_IMAGE, "Pick the folder that holds its files."},
        {"empty-cache", Z_IMAGE, "That cache folder holds no files yet."},
        {"link-cache", Z_IMAGE, "That cache folder holds no files yet."},
        {"no-index", Z_IMAGE,
            "That folder is not a Z-Image Turbo model: it has no model_index.json or config.json at the "
            "top."},
        {"bad-index", Z_IMAGE, "model_index.json in that folder is damaged (it does not read as JSON)."},
        {"bad-config", Z_IMAGE, "config.json in that folder is damaged (it does not read as JSON)."},
        {"config-only", Z_IMAGE, "That folder is missing model_index.json, which Z-Image Turbo needs."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(refusal(ask("media-model", pick(c.folder).string(), {}, c.repo)), c.sentence);
    }
    // All the refusals come before anything is stored, so not even the parent folder exists.
    EXPECT_FALSE(stdfs::exists(media() / "local"));
}

TEST_F(MediaModels, AModelAddedInTheSettingsNeedsItsListedFiles)
{
    // The handle from write() is a temporary that ends with this statement, before the load looks
    // the new model up.
    engine->config.write()->media.custom.push_back(
        config::CustomMedia {"me/my-model", "image", "My Model", "", 1.0F, 0.0F, false});
    // This folder has model_index.json but not the second index that the list for this added model
    // asks for. Its list does take unet, which the one for Z-Image Turbo leaves out.
    put(pick("mine/model_index.json"), "{}");
    put(pick("mine/unet/config.json"), "{}");
    EXPECT_EQ(refusal(ask("media-model", pick("mine").string(), {}, "me/my-model")),
        "That folder is missing modular_model_index.json, which My Model needs.");
    // The same folder loads once the missing file is there, so the refusal left nothing behind
    // that blocks a second try.
    put(pick("mine/modular_model_index.json"), "{}");
    auto loaded = load(ask("media-model", pick("mine").string(), {}, "me/my-model"));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "My Model is ready.");
    EXPECT_EQ(files(media() / "local" / "me--my-model"),
        (std::vector<std::string> {"model_index.json", "modular_model_index.json", "unet/config.json"}));
}

// The size word "tiny" names the target folder, and 50,000,000 bytes is close enough to its
// expected 0.08 GB. Files at the top are copied and sub is not. As with media models, the older
// copy is replaced as a whole.
TEST_F(MediaModels, AHearingModelOfItsSizeGoesToItsWhisperFolder)
{
    auto const folder = pick("whisper-tiny");
    sparse(folder / "model.bin", 50'000'000);
    put(folder / "config.json", "{}");
    put(folder / "vocabulary.txt", "v");
    put(folder / "sub" / "extra.bin", "not copied");
    put(media() / "whisper" / "tiny" / "stale.bin", "an older copy");
    auto loaded = load(ask("hearing", folder.string(), "tiny"));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "The hearing model is ready.");
    EXPECT_EQ(files(media() / "whisper" / "tiny"),
        (std::vector<std::string> {"config.json", "model.bin", "vocabulary.txt"}));
    EXPECT_EQ(stdfs::file_size(media() / "whisper" / "tiny" / "model.bin"), 50'000'000u);
    // No half-made folder may stay beside the finished one.
    EXPECT_FALSE(stdfs::exists(media() / "whisper" / "tiny.copying"));
}

// The steps change one folder in turn, so the order of the calls matters: each refusal depends on
// the files left by the steps before it.
TEST_F(MediaModels, AHearingModelOfAnotherSizeOrLayoutIsRefused)
{
    auto const folder = pick("hear");
    put(folder / "config.json", "{}");
    // model.bin is missing here as well, so this sentence shows that the size word is checked
    // before the files.
    EXPECT_EQ(refusal(ask("hearing", folder.string(), "large")), "unknown hearing size large");
    EXPECT_EQ(refusal(ask("hearing", folder.string(), "small")),
        "That folder is not a hearing model: model.bin is missing.");
    // Both directions are refused for Small: 1,500,000,000 bytes is three times the expected 0.5
    // GB, and 299,999,999 is too little.
    sparse(folder / "model.bin", 1'500'000'000);
    EXPECT_EQ(refusal(ask("hearing", folder.string(), "small")),
        "That hearing model is 1.50 GB, but Small is about 0.5 GB. It is another accuracy or cut short; pick "
        "the "
        "matching one, or choose that accuracy first.");
    // One byte short of 300,000,000; the sentence rounds it to 0.30 GB.
    sparse(folder / "model.bin", 299'999'999);
    EXPECT_EQ(refusal(ask("hearing", folder.string(), "small")),
        "That hearing model is 0.30 GB, but Small is about 0.5 GB. It is another accuracy or cut short; pick "
        "the "
        "matching one, or choose that accuracy first.");
    EXPECT_TRUE(refusal(ask("hearing", folder.string(), "tiny"))
                    .starts_with("That hearing model is 0.30 GB, but Tiny is about 0.08 GB."));
    // model.bin still has the refused size, so getting this sentence means that config.json is
    // read before the size is judged. The same holds for the missing config.json below.
    put(folder / "config.json", "nope");
    EXPECT_EQ(refusal(ask("hearing", folder.string(), "small")),
        "config.json in that folder is damaged (it does not read as JSON).");
    stdfs::remove(folder / "config.json");
    EXPECT_EQ(refusal(ask("hearing", folder.string(), "small")),
        "That folder is not a hearing model: config.json is missing.");
    EXPECT_EQ(refusal(ask("hearing", (folder / "model.bin").string(), "small")),
        "Pick the folder that holds its files.");
    EXPECT_FALSE(stdfs::exists(media() / "whisper"));
}

// The accepted model contents in these tests begin with byte 08, and the accepted voices file with
// the signature of a zip entry. Neither holds a zero byte, so a std::string made from them keeps
// the whole content.
constexpr char ONNX[] = "\x08\x07onnx model";
constexpr char ZIP[] = "PK\x03\x04voices";

TEST_F(MediaModels, TheVoiceIsFoundBesideThePickAndStoredUnderItsFixedNames)
{
    // The int8 name is not the fixed one, but it is taken when no exact name is there, and is
    // stored as kokoro-v1.0.onnx.
    put(pick("kokoro/kokoro-v1.0-int8.onnx"), ONNX);
    put(pick("kokoro/voices-v1.0.bin"), ZIP);
    auto loaded = load(ask("speaking", pick("kokoro").string()));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, "The speaking voice is ready.");
    // Where the media engine is pointed to read them: models/voices of the data folder.
    auto const voices = paths.data_root / "models" / "voices";
    EXPECT_EQ(media::voices_dir(paths), voices);
    EXPECT_EQ(get(voices / "kokoro-v1.0.onnx"), ONNX);
    EXPECT_EQ(get(voices / "voices-v1.0.bin"), ZIP);

    // The voices file picked: the model beside it; the exact names are taken first.
    put(pick("kokoro/kokoro-v1.0.onnx"), "\x08 exact");
    // Both models now lie beside the picked voices file, and the exact name wins over the int8
    // one. The space after \x08 in the content ends the hex escape; without it the "e" would be
    // read as another hex digit.
    ASSERT_TRUE(load(ask("speaking", pick("kokoro/voices-v1.0.bin").string())));
    EXPECT_EQ(get(voices / "kokoro-v1.0.onnx"), "\x08 exact");
    // An .onnx file picked is the model, whatever its name.
    put(pick("kokoro/other.onnx"), "\x08 other");
    // The exact name is still in the folder, so this shows that a model picked directly goes
    // before it.
    ASSERT_TRUE(load(ask("speaking", pick("kokoro/other.onnx").string())));
    EXPECT_EQ(get(voices / "kokoro-v1.0.onnx"), "\x08 other");
}

// Names are judged first, then contents. "half" and "upper" fail alike, because a capital K makes
// the model count as absent. "empty" has both names but no bytes in the model. In "notzip" the
// name voices-v1.2.bin is accepted, so the refusal names that file, whose content starts with a
// zip's end record and not with an entry.
TEST_F(MediaModels, VoiceFilesThatAreNotTheVoiceAreRefused)
{
    put(pick("half/kokoro-v1.0.onnx"), ONNX);
    put(pick("empty/kokoro-v1.0.onnx"), "");
    put(pick("empty/voices-v1.0.bin"), ZIP);
    put(pick("notzip/kokoro-v1.0.onnx"), ONNX);
    put(pick("notzip/voices-v1.2.bin"), "PK\x05\x06");
    put(pick("upper/Kokoro-v1.0.onnx"), ONNX);
    put(pick("upper/voices-v1.0.bin"), ZIP);
    struct Case {
        char const* folder;
        char const* sentence;
    } const cases[] = {
        {"half", "The voice needs two files in one folder: kokoro-v1.0.onnx and voices-v1.0.bin."},
        {"upper", "The voice needs two files in one folder: kokoro-v1.0.onnx and voices-v1.0.bin."},
        {"empty", "kokoro-v1.0.onnx is not a voice model (ONNX) file."},
        {"notzip", "voices-v1.2.bin is not the voices file."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(refusal(ask("speaking", pick(c.folder).string())), c.sentence);
    }
    // A refused voice leaves no voices folder, even where one of the two files was good.
    EXPECT_FALSE(stdfs::exists(media::voices_dir(paths)));
}

} // namespace
} // namespace qlm::loadfile::testing
