/*
 * Checks how model files and the records beside them behave on disk: which names are accepted,
 * what is listed, and what importing, deleting and saving leave behind. The fixture tests lay out
 * files under models(), call the library with the shared *state, then compare both the returned
 * value and the files that remain. A model file is tied by its name to a meta record, a template
 * and the variants that refer to it, so many tests change one and look at the others. Refusals are
 * compared by their full error text, so rewording a message means changing it here too. The tests
 * of the name rule and of the catalogue need no folder and use plain TEST.
 */
#include "core/downloads/downloads.hpp"
#include "core/json/json.hpp"
#include "core/local/catalog.hpp"
#include "core/local/models.hpp"
#include "core/runtime/runtime.hpp"

#include "tests/unit/local/local_records.hpp"
#include "tests/unit/local/models_folder.hpp"

#include <gtest/gtest.h>

namespace qlm::local {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;
using test_support::GgufModel;
using test_support::names_in;
using test_support::put;
using testing::variant_of;

// A template with a default system prompt, used when the first message has another role. The
// sentence in it is compared literally as builtin_prompt and searched for in the stripped
// template, so its wording must change in those tests too.
constexpr char CHATML[]
    = "{% if messages[0].role != 'system' %}<|im_start|>system\nYou are a helpful assistant."
      "<|im_end|>\n{% endif %}{% for m in messages %}<|im_start|>{{ m.role }}\n"
      "{{ m.content }}<|im_end|>\n{% endfor %}{% if add_generation_prompt %}"
      "<|im_start|>assistant\n{% endif %}";

// Sets the size alone and leaves the other fields at their defaults, for tests that care about
// bytes rather than the header.
GgufModel sized(std::uint64_t size)
{
    GgufModel model;
    model.size_bytes = size;
    return model;
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class ModelFiles : public testing::ModelsFolder { };

TEST(LocalModelNames, OnePlainNameRule)
{
    // Dots inside the stem, split-set numbering and non-ASCII letters are all allowed.
    for (auto name : {"m.gguf", "a.b.gguf", "m-00001-of-00002.gguf", "é.gguf"})
        EXPECT_TRUE(is_model_file_name(name)) << name;
    // The extension is matched by case, the stem may not be empty, and both kinds of slash, double
    // dots and control characters are refused. Two literals are split before "b" because a hex
    // escape takes in as many hex digits as follow, and b is one.
    for (std::string_view name : {"m.GGUF", ".gguf", "m.bin", "m", "sub/m.gguf", "a\\m.gguf", "a..b.gguf",
             "../m.gguf", "m.gguf.part", "", "a\nb.gguf", "a\rb.gguf", "a\tb.gguf", "a\x7f" "b.gguf",
             "a\xc2\x85" "b.gguf", "m.gguf\n"})
        EXPECT_FALSE(is_model_file_name(name)) << name;
    // The length is passed by hand, since a view built from the bare literal would stop at the
    // zero byte and test just "a". The eight characters are a, the zero byte, b and the five of
    // ".gguf".
    EXPECT_FALSE(is_model_file_name(std::string_view("a\0b.gguf", 8)));
    // Characters that hide what a name is where it is shown.
    for (std::string_view name : {"x\u202efuggu.gguf", "a\u2029b.gguf", "a\u2068b.gguf", "\ufeffm.gguf"})
        EXPECT_FALSE(is_model_file_name(name)) << name;
    // The last extension is replaced, not added to. A name that is nothing but ".gguf" counts as a
    // stem without an extension, as in std::filesystem, so there the suffix is appended.
    EXPECT_EQ(with_part_extension("m.gguf"), "m.part");
    EXPECT_EQ(with_part_extension("m"), "m.part");
    EXPECT_EQ(with_part_extension(".gguf"), ".gguf.part");
}

TEST_F(ModelFiles, ListsWholeModelsAndSplitSetsByName)
{
    // Written in the order b, a so that the sorted result cannot come from the order of creation.
    model("b.gguf", sized(4000));
    model("a.gguf", sized(1000));
    // A model with a partial download beside it is left out of the list. Both spellings of the
    // partial name count: the full name plus ".part" here, and the replaced extension for
    // stem.gguf below.
    model("partial.gguf", sized(5));
    put(models() / "partial.gguf.part", "x");
    model("stem.gguf", sized(5));
    put(models() / "stem.part", "x");
    test_support::write_split_set(models(), "m", 2, 3000);
    // Neither n nor k shows up in the expected list, unlike m, which is written without the extra
    // argument.
    test_support::write_split_set(models(), "n", 3, 10, {2});
    test_support::write_split_set(models(), "k", 2, 10, {1});
    model("CAPS.GGUF");
    model("c.gguf.copying");
    // Directories whose names end in .gguf must not be taken for models, whether at the top level
    // or deeper.
    stdfs::create_directories(models() / "folder.gguf");
    stdfs::create_directories(models() / "variants" / "inner.gguf");

    auto const files = installed_files(*state);
    std::vector<std::pair<std::string, std::uint64_t>> listed;
    for (auto const& file : files)
        listed.emplace_back(file.name, file.size_bytes);
    // A split set appears once, under its first part, with the sizes added up: 2 parts of 3000
    // give 6000.
    EXPECT_EQ(listed,
        (std::vector<std::pair<std::string, std::uint64_t>> {
            {"a.gguf", 1000}, {"b.gguf", 4000}, {"m-00001-of-00002.gguf", 6000}}));
    EXPECT_TRUE(stdfs::is_directory(models() / "templates"));
}

TEST_F(ModelFiles, ImportCopiesAModelInAndRecordsItsOrigin)
{
    auto const source = root() / "picked" / "My-Model-Q4_K_M.gguf";
    stdfs::create_directories(source.parent_path());
    test_support::write_gguf_model(source, sized(1 << 20));

    // The result is the bare file name, which is what the other calls take, not a path.
    EXPECT_EQ(QLM_MUST(import_model(*state, source.string())), "My-Model-Q4_K_M.gguf");
    EXPECT_EQ(get(models() / "My-Model-Q4_K_M.gguf"), get(source));
    // The copy goes by a ".copying" name that must be gone after success. The listing test shows
    // that such a name is not listed as a model.
    EXPECT_FALSE(stdfs::exists(models() / "My-Model-Q4_K_M.gguf.copying"));
    auto const meta = model_info(*state, "My-Model-Q4_K_M.gguf");
    EXPECT_EQ(meta.origin.source, "import");
    ASSERT_TRUE(meta.origin.created);
    // The time is stored in UTC with a numeric offset, not with a trailing "Z".
    EXPECT_TRUE(meta.origin.created->ends_with("+00:00")) << *meta.origin.created;
    EXPECT_EQ(meta.display_name, std::nullopt);

    // A second import of the same name copies nothing and leaves the installed file as it is.
    put(models() / "My-Model-Q4_K_M.gguf.meta.json", "{}");
    // The source now has different content, so an installed size still at 1 << 20, or 1048576,
    // shows that nothing was copied over it.
    test_support::write_gguf_model(source, sized(7));
    EXPECT_EQ(QLM_MUST(import_model(*state, source.string())), "My-Model-Q4_K_M.gguf");
    EXPECT_EQ(stdfs::file_size(models() / "My-Model-Q4_K_M.gguf"), 1u << 20);
    // The record was emptied to "{}" before the second import, so finding "import" here means the
    // origin was written again even though the file was not copied.
    EXPECT_EQ(model_info(*state, "My-Model-Q4_K_M.gguf").origin.source, "import");
}

TEST_F(ModelFiles, ImportFollowsHomeAndRefusesWhatIsNoModel)
{
    // A leading "~/" is expanded from HOME, so the variable is pointed at the test's own folder.
    test_support::ScopedEnv home("HOME", root().c_str());
    test_support::write_gguf_model(root() / "home.gguf");
    EXPECT_EQ(QLM_MUST(import_model(*state, "~/home.gguf")), "home.gguf");

    put(root() / "html.gguf", "<html>not a model</html>");
    test_support::write_gguf_model(root() / "caps.GGUF");
    stdfs::create_directories(root() / "dir.gguf");
    test_support::write_gguf_model(root() / "line\nbreak.gguf");
    // A missing file, a directory and a wrong-case extension share one message. The file with a
    // line break holds a proper model and is refused for its name alone.
    struct Case {
        std::string path;
        std::string error;
    } const cases[] = {
        {(root() / "missing.gguf").string(), "that is not a .gguf file"},
        {(root() / "dir.gguf").string(), "that is not a .gguf file"},
        {(root() / "caps.GGUF").string(), "that is not a .gguf file"},
        {(root() / "html.gguf").string(), "that file does not read as a model: not a GGUF model file"},
        {(root() / "line\nbreak.gguf").string(), "not a model file name"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto imported = import_model(*state, c.path);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().full_text(), c.error);
    }
    // The refused imports leave no copy, record or ".copying" file behind; what remains comes from
    // the one import that worked and the two standing folders.
    EXPECT_EQ(names_in(models()),
        (std::set<std::string> {"home.gguf", "home.gguf.meta.json", "templates", "variants"}));
}

TEST_F(ModelFiles, DeleteRemovesTheModelItsVariantsRecordAndTemplate)
{
    // The model needs a template with a built-in prompt, because saving a variant that removes the
    // prompt is what creates the template file deleted below.
    GgufModel head;
    head.chat_template = CHATML;
    model("m.gguf", head);
    model("other.gguf");
    QLM_MUST(save_variant(*state, variant_of("Tutor", "m.gguf", true)));
    QLM_MUST(save_variant(*state, variant_of("Keep", "other.gguf")));
    // A picture part may have the same file name as a model. Deleting the model must not reach
    // into this folder.
    put(models() / "image-parts" / "m.gguf", "picture");
    // Marks the model as the one being served, so that the deletion has something to clear.
    state->served = ServedModel {.file = "m.gguf"};
    // Both files must exist beforehand, or the checks after the deletion would pass without
    // proving anything.
    ASSERT_TRUE(stdfs::exists(template_path(*state, "m.gguf")));
    ASSERT_TRUE(stdfs::exists(meta_path(*state, "m.gguf")));

    QLM_MUST(delete_model(*state, "m.gguf"));
    EXPECT_FALSE(stdfs::exists(models() / "m.gguf"));
    EXPECT_FALSE(stdfs::exists(meta_path(*state, "m.gguf")));
    EXPECT_FALSE(stdfs::exists(template_path(*state, "m.gguf")));
    EXPECT_TRUE(stdfs::exists(models() / "image-parts" / "m.gguf"));
    EXPECT_FALSE(state->served);
    // The variant tied to the other model survives, listed under its slug "keep" rather than the
    // "Keep" it was saved with.
    auto const variants = list_variants(*state);
    ASSERT_EQ(variants.size(), 1u);
    EXPECT_EQ(variants[0].name, "keep");
}

TEST_F(ModelFiles, DeletingAPartRemovesItAndTheLaterParts)
{
    test_support::write_split_set(models(), "big", 3, 10);
    // A different model is being served, so this deletion must leave the served entry alone.
    state->served = ServedModel {.file = "other.gguf"};
    // Deleting part 2 of 3 takes parts 2 and 3 and keeps part 1.
    QLM_MUST(delete_model(*state, "big-00002-of-00003.gguf"));
    EXPECT_EQ(
        names_in(models()), (std::set<std::string> {"big-00001-of-00003.gguf", "templates", "variants"}));
    EXPECT_TRUE(state->served);
}

TEST_F(ModelFiles, DeleteRefusesWhatIsNotAnInstalledModel)
{
    // This file is really on disk, yet deletion refuses it because its name breaks the name rule.
    // The caller gets the same message as for a file that is absent.
    model("CAPS.GGUF");
    put(root() / "outside.gguf", "x");
    for (auto name : {"CAPS.GGUF", "missing.gguf", "../outside.gguf", "a/b.gguf", "x..gguf"}) {
        SCOPED_TRACE(name);
        auto deleted = delete_model(*state, name);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().full_text(), "not an installed model file");
    }
    // The "../" name pointed at this file, so its survival shows that a name cannot lead out of
    // the models folder.
    EXPECT_TRUE(stdfs::exists(root() / "outside.gguf"));
}

TEST_F(ModelFiles, DiscardRemovesBothPartialDownloadsUnlessOneRuns)
{
    // The two partials follow different naming: the model's appends ".part" to the full name,
    // while the picture's replaces the extension.
    put(models() / "d.gguf.part", "half");
    put(models() / "image-parts" / "d.part", "half");
    QLM_MUST(discard_partial(*state, "d.gguf"));
    EXPECT_FALSE(stdfs::exists(models() / "d.gguf.part"));
    EXPECT_FALSE(stdfs::exists(models() / "image-parts" / "d.part"));
    // Having nothing to discard counts as success, so the call can be repeated.
    QLM_MUST(discard_partial(*state, "none.gguf"));

    put(models() / "run.gguf.part", "half");
    // Registers the download under the partial's file name, which is what makes the discard below
    // refuse.
    downloads::start(
        {.key = "run.gguf.part", .label = "Downloading run", .part_path = models() / "run.gguf.part"});
    auto refused = discard_partial(*state, "run.gguf");
    // Ends the download before the assertions, because a failing ASSERT leaves the test at once
    // and the entry would stay registered.
    downloads::finish("run.gguf.part");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "it is still downloading: pause it first");
    EXPECT_TRUE(stdfs::exists(models() / "run.gguf.part"));

    put(root() / "escape.gguf.part", "x");
    // These names fail the name rule before any file is touched, with a message of their own
    // rather than the one for a running download.
    for (auto name : {"../escape.gguf", "a/b.gguf", "a\\b.gguf", "a..b.gguf", "m.bin"}) {
        SCOPED_TRACE(name);
        auto discarded = discard_partial(*state, name);
        ASSERT_FALSE(discarded);
        EXPECT_EQ(discarded.error().full_text(), "not a model file name");
    }
    EXPECT_TRUE(stdfs::exists(root() / "escape.gguf.part"));
}

TEST_F(ModelFiles, MetaRecordsCacheTheHeader)
{
    GgufModel head;
    head.architecture = "qwen3";
    head.block_count = 36;
    head.file_type = 15;
    head.chat_template = CHATML;
    model("m.gguf", head);

    // The first call reads the model file and also writes the record, which the checks below read
    // back from disk.
    auto first = model_info(*state, "m.gguf");
    ASSERT_TRUE(first.header);
    EXPECT_EQ(first.header->architecture, "qwen3");
    EXPECT_EQ(first.header->block_count, 36u);
    // The number 15 set above comes back as a readable label.
    EXPECT_EQ(first.header->file_type, "Q4_K_M");
    EXPECT_EQ(first.header->builtin_prompt, "You are a helpful assistant.");
    EXPECT_EQ(first.header->v, 3u);
    auto const written = get(meta_path(*state, "m.gguf"));
    EXPECT_EQ(QLM_MUST(records::model_meta_from_json(written)), first);
    // The exact layout is fixed: two-space indent, the header first, and no newline at the end.
    EXPECT_TRUE(written.starts_with("{\n  \"header\": {\n")) << written;
    EXPECT_FALSE(written.ends_with("\n"));

    // A header at v 3 is used as it is; one at v 2 is read again.
    auto cached = first;
    // This value is not in the model file, so seeing it again proves that the header came from the
    // record.
    cached.header->architecture = "from-the-record";
    put(meta_path(*state, "m.gguf"), records::model_meta_to_pretty_json(cached));
    EXPECT_EQ(model_info(*state, "m.gguf").header->architecture, "from-the-record");
    cached.header->v = 2;
    cached.display_name = "Kept";
    put(meta_path(*state, "m.gguf"), records::model_meta_to_pretty_json(cached));
    // Reading the header again replaces just that part: the architecture returns to "qwen3" while
    // the display name in the old record is kept. The refreshed record is also written back.
    auto reread = model_info(*state, "m.gguf");
    EXPECT_EQ(reread.header->architecture, "qwen3");
    EXPECT_EQ(reread.display_name, "Kept");
    EXPECT_EQ(QLM_MUST(records::model_meta_from_json(get(meta_path(*state, "m.gguf")))), reread);
}

TEST_F(ModelFiles, ARecordThatDoesNotParseIsReplaced)
{
    model("m.gguf");
    // Three ways to fail: no JSON at all, valid JSON with the wrong type for a field, and JSON cut
    // off midway. The "hub" in the last one is not rescued, since the origin must come back empty.
    for (auto text : {"not json", "{\"header\": 5}", "{\"origin\": {\"source\": \"hub\", \"hf_repo\": "}) {
        SCOPED_TRACE(text);
        put(meta_path(*state, "m.gguf"), text);
        auto const meta = model_info(*state, "m.gguf");
        EXPECT_TRUE(meta.header);
        EXPECT_EQ(meta.origin, records::Origin {});
        EXPECT_EQ(meta.display_name, std::nullopt);
        EXPECT_TRUE(records::model_meta_from_json(get(meta_path(*state, "m.gguf"))));
    }
    // Without a readable model file, nothing is written and the empty record comes back.
    put(meta_path(*state, "gone.gguf"), "not json");
    EXPECT_EQ(model_info(*state, "gone.gguf"), records::ModelMeta {});
    EXPECT_EQ(get(meta_path(*state, "gone.gguf")), "not json");
    // A name that breaks the rule yields an empty record rather than an error, as model_info has
    // no failure result.
    EXPECT_EQ(model_info(*state, "../m.gguf"), records::ModelMeta {});
}

TEST_F(ModelFiles, SavingAMetaRecordKeepsTheDisplayNameUnlessGiven)
{
    model("m.gguf");
    records::Origin hub;
    hub.source = "hub";
    hub.hf_repo = "ada/m-GGUF";
    QLM_MUST(save_model_meta(*state, "m.gguf", hub, "Ada M"));
    records::Origin later;
    later.source = "hub";
    // Passing no display name keeps the stored one, but the origin is replaced as a whole: later
    // has no hf_repo, so the earlier "ada/m-GGUF" is dropped.
    QLM_MUST(save_model_meta(*state, "m.gguf", later, std::nullopt));
    auto const meta = model_info(*state, "m.gguf");
    EXPECT_EQ(meta.origin, later);
    EXPECT_EQ(meta.display_name, "Ada M");

    auto refused = save_model_meta(*state, "../m.gguf", hub, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "not a model file name");
    // This is where the record would have landed had the "../" been followed.
    EXPECT_FALSE(stdfs::exists(root() / "m.gguf.meta.json"));
}

TEST_F(ModelFiles, CatalogueFilesTakeTheirNameAndOrigin)
{
    model("Qwen3.5-4B-Q4_K_M.gguf");
    records::Origin none;
    // Stores a competing display name, to show that the catalogue's name wins over the recorded
    // one.
    put(meta_path(*state, "Qwen3.5-4B-Q4_K_M.gguf"),
        records::model_meta_to_pretty_json({.header = std::nullopt, .origin = none, .display_name = "Mine"}));
    EXPECT_EQ(display_name(*state, "Qwen3.5-4B-Q4_K_M.gguf"), "Qwen 3.5 4B");

    model("qwen2.5-7b-instruct-q4_k_m.gguf");
    auto const meta = model_info(*state, "qwen2.5-7b-instruct-q4_k_m.gguf");
    EXPECT_EQ(meta.origin.source, "catalog");
    EXPECT_EQ(meta.origin.hf_repo, "Qwen/Qwen2.5-7B-Instruct");
    auto const stored
        = QLM_MUST(records::model_meta_from_json(get(meta_path(*state, "qwen2.5-7b-instruct-q4_k_m.gguf"))));
    // The catalogue origin is filled in on the returned value alone; the record on disk keeps an
    // empty source.
    EXPECT_EQ(stored.origin.source, "");

    EXPECT_EQ(model_info(*state, "qwen3.5-4b-q4_k_m.gguf").origin.source, "") << "case matters";
    model("own.gguf");
    EXPECT_EQ(display_name(*state, "own.gguf"), "Own");
    // An empty string is a given name and is kept, whereas a record without one falls back to a
    // name made from the file name, "Own" above.
    QLM_MUST(save_model_meta(*state, "own.gguf", none, ""));
    EXPECT_EQ(display_name(*state, "own.gguf"), "") << "an empty display name is still one";
    EXPECT_EQ(display_name(*state, "Llama-3.2-3B-Instruct-Q4_K_M.gguf"), "Llama 3.2 3B");
}

TEST_F(ModelFiles, PicturePartAddresses)
{
    // The base has no trailing slash here and has one in the catalogue test; the addresses come
    // out the same way in both.
    test_support::ScopedEnv hub("QLM_BASE_HUB", "http://127.0.0.1:9/hub");
    records::Origin other;
    other.mmproj_url = "http://127.0.0.1:9/elsewhere/mmproj.gguf";
    records::Origin empty;
    empty.mmproj_url = "";
    // Installs a model and gives it an origin, so the cases below can set a recorded address
    // against the catalogue's.
    auto const record = [&](std::string const& file, records::Origin const& origin) {
        model(file);
        QLM_MUST(save_model_meta(*state, file, origin, std::nullopt));
    };
    // The catalogue has a picture part for this file, and its address wins over the recorded one.
    record("Qwen3.5-4B-Q4_K_M.gguf", other);
    // The catalogue knows this model by a file name without the "google_" prefix, so this one
    // finds no entry and the recorded address is used.
    record("google_gemma-3-12b-it-Q4_K_M.gguf", other);
    // An empty recorded address counts as none.
    record("loaded.gguf", empty);

    struct Case {
        char const* file;
        std::optional<std::string> url;
    } const cases[] = {
        {"Qwen3.5-4B-Q4_K_M.gguf",
            "http://127.0.0.1:9/hub/unsloth/Qwen3.5-4B-GGUF/resolve/main/mmproj-F16.gguf"},
        {"gemma-3-12b-it-Q4_K_M.gguf",
            "http://127.0.0.1:9/hub/bartowski/google_gemma-3-12b-it-GGUF/resolve/main/"
            "mmproj-google_gemma-3-12b-it-f16.gguf"},
        {"google_gemma-3-12b-it-Q4_K_M.gguf", "http://127.0.0.1:9/elsewhere/mmproj.gguf"},
        {"qwen2.5-7b-instruct-q4_k_m.gguf", std::nullopt},
        {"loaded.gguf", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(picture_part_url(*state, c.file), c.url);
    }
    // Comes after the table because one case there needs this model without a record. The
    // catalogue has no picture part for it, so the recorded address now applies.
    record("qwen2.5-7b-instruct-q4_k_m.gguf", other);
    EXPECT_EQ(picture_part_url(*state, "qwen2.5-7b-instruct-q4_k_m.gguf"), other.mmproj_url);
}

TEST(LocalCatalogue, SixteenEntriesEightCurrent)
{
    test_support::ScopedEnv hub("QLM_BASE_HUB", "http://127.0.0.1:9/hub/");
    auto const entries = builtin_catalog();
    ASSERT_EQ(entries.size(), 16u);
    std::vector<std::string> current;
    for (auto const& entry : entries)
        if (!entry.legacy)
            current.push_back(entry.id);
    // The order is checked along with the content, so moving an entry in the catalogue fails here.
    EXPECT_EQ(current,
        (std::vector<std::string> {"qwen3.5-4b", "gemma4-e4b", "qwen3.5-9b", "gemma4-12b", "gemma4-26b-a4b",
            "qwen3.6-35b-a3b", "qwen3.8-27b", "qwen2.5-0.5b"}));
    auto const gemma = *catalog_entry_by_id("gemma3-12b");
    // The local file name and the last part of the address differ for this entry, so neither can
    // be derived from the other.
    EXPECT_EQ(gemma.file, "gemma-3-12b-it-Q4_K_M.gguf");
    EXPECT_EQ(gemma.url,
        "http://127.0.0.1:9/hub/bartowski/google_gemma-3-12b-it-GGUF/resolve/main/"
        "google_gemma-3-12b-it-Q4_K_M.gguf");
    EXPECT_EQ(gemma.size_bytes, 7'300'000'000u);
    EXPECT_EQ(gemma.layers, 48u);
    EXPECT_TRUE(catalog_entry_by_id("qwen2.5-14b")->legacy);
    // Ids are matched by exact case, and so are file names in the last check.
    EXPECT_FALSE(catalog_entry_by_id("Qwen2.5-14b"));
    auto const moe = *catalog_entry_by_file("Qwen3.6-35B-A3B-UD-Q4_K_XL.gguf");
    EXPECT_EQ(moe.active_b, 3.0f);
    EXPECT_EQ(moe.params_b, 35.0f);
    EXPECT_EQ(moe.ctx, 8192u);
    EXPECT_EQ(moe.base_repo, "Qwen/Qwen3.6-35B-A3B");
    EXPECT_TRUE(catalog_entry_by_file("qwen2.5-0.5b-instruct-q8_0.gguf")->mmproj_url.empty());
    EXPECT_FALSE(catalog_entry_by_file("qwen3.5-4b-q4_k_m.gguf"));
}

// Keeps the variant tests in a suite of their own, on the same fixture.
class Variants : public testing::ModelsFolder { };

TEST_F(Variants, NamesBecomeSlugsAndLabelsTheTrimmedName)
{
    model("m.gguf");
    // The slug is lower case, with spaces turned into dashes and outer punctuation dropped, so "
    // My Tutor!! " gives "my-tutor". A missing or blank label falls back to the trimmed name,
    // while a label with words in it is stored as given, outer spaces included.
    struct Case {
        char const* name;
        std::optional<std::string> label;
        char const* slug;
        char const* stored_label;
    } const cases[] = {
        {"  My Tutor!! ", std::nullopt, "my-tutor", "My Tutor!!"},
        {"Plain", std::string("   "), "plain", "Plain"},
        {"Spaced", std::string("  a word  "), "spaced", "  a word  "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const variant = variant_of(c.name, "m.gguf", false, c.label);
        EXPECT_EQ(QLM_MUST(save_variant(*state, variant)), std::vector<std::string> {});
        auto const stored = QLM_MUST(
            records::variant_from_json(get(models() / "variants" / (std::string(c.slug) + ".json"))));
        EXPECT_EQ(stored.name, c.slug);
        EXPECT_EQ(stored.label, c.stored_label);
    }
    auto const text = get(models() / "variants" / "plain.json");
    // A setting that was not given is written as null rather than left out.
    EXPECT_NE(text.find("\"temperature\": null"), std::string::npos) << text;

    // This name gives the same slug as the first case, so it overwrites that variant: the count
    // stays at three and the label changes.
    QLM_MUST(save_variant(*state, variant_of("my-tutor", "m.gguf", false, "Second")));
    auto const variants = list_variants(*state);
    ASSERT_EQ(variants.size(), 3u);
    EXPECT_EQ(variants[0].name, "my-tutor");
    EXPECT_EQ(variants[0].label, "Second");
    EXPECT_EQ(variants[2].name, "spaced");

    // Deletion turns its argument into a slug too, so the untidy name finds my-tutor.json. "My
    // Tutor" then fails because it leads to the same file, already gone.
    QLM_MUST(delete_variant(*state, "  My Tutor!! "));
    EXPECT_EQ(list_variants(*state).size(), 2u);
    EXPECT_FALSE(delete_variant(*state, "My Tutor"));
}

TEST_F(Variants, RefusalsAndForeignFiles)
{
    model("m.gguf");
    // The file is present under a valid name but has no header. The case using it asks for prompt
    // removal, which depends on what the header holds.
    put(models() / "headless.gguf", "not a model");
    struct Case {
        records::Variant variant;
        char const* error;
    } const cases[] = {
        {variant_of("!!", "m.gguf"), "give it a name"},
        {variant_of("x", "missing.gguf"), "the model file is not installed"},
        {variant_of("x", "../m.gguf"), "the model file is not installed"},
        {variant_of("x", "headless.gguf", true), "could not read the model file's header"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        auto saved = save_variant(*state, c.variant);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full_text(), c.error);
    }
    EXPECT_TRUE(names_in(models() / "variants").empty());
    // Files that are not variants are skipped without an error: JSON of another shape, another
    // extension, and a folder whose name ends in .json.
    put(models() / "variants" / "notes.json", "{\"hello\": 1}");
    put(models() / "variants" / "text.txt", "words");
    stdfs::create_directories(models() / "variants" / "folder.json");
    EXPECT_TRUE(list_variants(*state).empty());
}

TEST_F(Variants, RemovingTheBuiltInPromptWritesTheTemplateFromTheModelsOwn)
{
    GgufModel head;
    head.chat_template = CHATML;
    model("m.gguf", head);
    model("plain.gguf");

    auto const variant = variant_of("clean", "m.gguf", true);
    EXPECT_EQ(QLM_MUST(save_variant(*state, variant)), std::vector<std::string> {});
    auto const stripped = get(template_path(*state, "m.gguf"));
    EXPECT_EQ(stripped.find("You are a helpful assistant."), std::string::npos) << stripped;
    // Damages the written template, so the next save shows that it is built from the model's own
    // template and not from the file already there.
    put(template_path(*state, "m.gguf"), "changed");
    QLM_MUST(save_variant(*state, variant));
    EXPECT_EQ(get(template_path(*state, "m.gguf")), stripped);

    EXPECT_EQ(
        QLM_MUST(save_variant(*state, variant_of("p", "plain.gguf", true))), std::vector<std::string> {});
    // With no built-in prompt to take out, no template is written and no leftover prompt is
    // reported.
    EXPECT_FALSE(stdfs::exists(template_path(*state, "plain.gguf")));

    // A prompt that the template builds from pieces cannot be taken out: the person is told.
    GgufModel built;
    // The prompt is joined from two strings, so "Be kind." never stands in the template as one
    // piece of text that could be cut.
    built.chat_template = "{{ 'Be ' ~ 'kind.' }}\n{% for m in messages %}{{ m.content }}{% endfor %}";
    model("built.gguf", built);
    ASSERT_EQ(model_info(*state, "built.gguf").header->builtin_prompt, "Be kind.");
    // The returned list names the prompt that is still in place, and the save itself succeeds. The
    // template is then stored unchanged.
    EXPECT_EQ(QLM_MUST(save_variant(*state, variant_of("b", "built.gguf", true))),
        std::vector<std::string> {"Be kind."});
    EXPECT_EQ(get(template_path(*state, "built.gguf")), built.chat_template);
}

} // namespace
} // namespace qlm::local
