/*
 * Checks how a model reference becomes a file with its settings, how large a context fits a
 * machine, and what the local provider answers about tools, pictures and its model list. Most
 * tests write model files, variants, templates or meta records into the fixture's folder and then
 * ask through the shared state or a provider made from it. The context figures are worked out from
 * plain values and need no files.
 */
#include "core/local/provider.hpp"

#include "core/local/models.hpp"

#include "tests/unit/local/local_records.hpp"
#include "tests/unit/local/models_folder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::local {
namespace {

using testing::head_with_template;
using testing::ModelsFolder;
using testing::variant_of;
using testing::variant_saying;

class Resolve : public ModelsFolder {
protected:
    // The file is named after the variant, and that name is what a "variant:" reference looks up.
    // An empty name gives the file ".json".
    void variant(records::Variant const& variant)
    {
        test_support::put(models() / "variants" / (variant.name + ".json"), records::variant_to_pretty_json(variant));
    }
    // Each call makes a new provider, but they share one state, so files written after a provider
    // was made still count for it.
    LocalProvider provider() const { return LocalProvider(state, http::shared_client()); }
};

TEST_F(Resolve, PlainAndVariantReferences)
{
    model("m.gguf");
    // The text is of no interest here, as the test compares just the path.
    test_support::put(models() / "templates" / "m.gguf.jinja", "stripped");
    auto full = variant_saying("full", "m.gguf", "  Be brief.\n", true);
    full.temperature = 0.7F;
    full.top_p = 0.9F;
    full.ctx = 16384;
    variant(full);
    // Asks for the template as "full" does, but its base file has none on disk. The system text is
    // nothing but white space, so it is reported as blank and not passed on.
    variant(variant_saying("blank", "gone.gguf", " \n\t", true));
    variant(variant_of("plain", "m.gguf"));
    variant(variant_saying("", "m.gguf", "nameless"));

    struct Case {
        std::string reference;
        std::string file;
        std::optional<std::filesystem::path> template_file;
        std::optional<std::string> system;
        std::optional<float> temperature;
        std::uint32_t ctx;
        bool blank_system;
    };
    // A plain reference is taken as a file name without looking whether the file exists, and
    // "variant" without the colon is such a name too. "variant:plain" gets no template although
    // m.gguf has one, because the variant has to ask for it. The system text of "full" comes back
    // trimmed.
    std::vector<Case> const cases {
        {"m.gguf", "m.gguf", std::nullopt, std::nullopt, std::nullopt, 8192, false},
        {"not-installed.gguf", "not-installed.gguf", std::nullopt, std::nullopt, std::nullopt, 8192, false},
        {"variant", "variant", std::nullopt, std::nullopt, std::nullopt, 8192, false},
        {"variant:full", "m.gguf", models() / "templates" / "m.gguf.jinja", "Be brief.", 0.7F, 16384, false},
        {"variant:blank", "gone.gguf", std::nullopt, std::nullopt, std::nullopt, 8192, true},
        {"variant:plain", "m.gguf", std::nullopt, std::nullopt, std::nullopt, 8192, false},
        {"variant:", "m.gguf", std::nullopt, "nameless", std::nullopt, 8192, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reference);
        auto resolved = resolve_model(*state, c.reference);
        ASSERT_TRUE(resolved) << resolved.error().full_text();
        EXPECT_EQ(resolved->file, c.file);
        EXPECT_EQ(resolved->template_file, c.template_file);
        EXPECT_EQ(resolved->system, c.system);
        EXPECT_EQ(resolved->temperature, c.temperature);
        EXPECT_EQ(resolved->ctx, c.ctx);
        EXPECT_EQ(resolved->blank_system, c.blank_system);
    }
    // Names are compared with their case, so "Full" does not find "full". The message leaves out
    // the eight characters of "variant:".
    for (auto const* missing : {"variant:Full", "variant:nope"}) {
        auto resolved = resolve_model(*state, missing);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().message(), "version " + std::string(missing).substr(8) + " not found");
    }
}

TEST(ContextForModel, FiguresOfTheFit)
{
    constexpr std::uint64_t GiB = 1ULL << 30;
    auto header = [](std::uint32_t trained, std::uint32_t blocks, std::uint32_t head_dim) {
        records::GgufMeta meta;
        meta.context_length = trained;
        meta.block_count = blocks;
        meta.head_count_kv = 8;
        meta.head_dim = head_dim;
        return meta;
    };
    auto machine = [](std::uint64_t ram_gib, std::uint64_t vram_gib) {
        records::MachineInfo info;
        info.ram_mb = ram_gib * 1024;
        info.cpu_threads = 8;
        // Zero stands for a machine without a card, which leaves gpu unset.
        if (vram_gib != 0)
            info.gpu = records::GpuInfo {"card", vram_gib * 1024, "nvidia", false};
        return info;
    };
    struct Case {
        char const* name;
        records::GgufMeta header;
        records::MachineInfo machine;
        std::uint64_t weights;
        std::uint32_t ctx;
    };
    // The result stays between 8192 and 32768, except that a shorter trained length wins, as 4096
    // does. Without a head size the cost of a token is unknown, so the answer is 8192 even with
    // 2048 trained. In the last row 100 MiB more weights cost 400 tokens: 14336 - 400 = 13936, and
    // the next lower multiple of 1024 is 13312.
    std::vector<Case> const cases {
        // 32 layers x 8 heads x 128 x 4 = 131072 bytes a token.
        {"ample memory, long training", header(131072, 32, 128), machine(64, 0), 5 * GiB, 32768},
        {"too little memory", header(131072, 32, 128), machine(8, 0), 5 * GiB, 8192},
        {"short training", header(4096, 32, 128), machine(64, 0), 5 * GiB, 4096},
        {"no trained length counts 32768", header(0, 32, 128), machine(64, 0), 5 * GiB, 32768},
        {"no head size", header(2048, 32, 0), machine(64, 0), GiB, 8192},
        // 262144 bytes a token: 3.5 GiB spare fits 14336 tokens; the card's 8 GiB adds 16384 more.
        {"between the bounds", header(131072, 64, 128), machine(16, 0), 5 * GiB, 14336},
        {"the card's memory counts", header(131072, 64, 128), machine(16, 8), 5 * GiB, 30720},
        {"rounded down to 1024", header(131072, 64, 128), machine(16, 0), 5 * GiB + 100 * 1048576, 13312},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fitting_context(c.header, c.machine, c.weights), c.ctx);
    }
}

TEST_F(Resolve, ToolAndPictureAnswers)
{
    struct Case {
        char const* file;
        char const* chat_template;
        bool supports_tools;
        bool folds; // whether the history is folded: the other rule
    };
    // Two rules are compared. They differ on "upper.gguf": the provider accepts "Tools" with a
    // capital, but the rule for folding the history does not. A model with an empty template
    // passes both.
    std::vector<Case> const cases {
        {"upper.gguf", "{% if Tools %}{{ Tools }}{% endif %}", true, true},
        {"angle.gguf", "<tool_call>{{ x }}</tool_call>", true, false},
        {"none.gguf", "{{ messages }}", false, true},
        {"capital.gguf", "Tool only with a capital", false, true},
        {"empty.gguf", "", true, false},
    };
    auto const local = provider();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        model(c.file, head_with_template(c.chat_template));
        EXPECT_EQ(local.supports_tools(c.file), c.supports_tools);
        // Negated because the history is folded exactly when the template is found not to support
        // tools.
        EXPECT_EQ(!template_supports_tools(*state, c.file, std::nullopt), c.folds);
    }
    // A missing file is given the benefit of the doubt, while a variant that cannot be resolved is
    // not.
    EXPECT_TRUE(local.supports_tools("missing.gguf"));
    EXPECT_FALSE(local.supports_tools("variant:nope"));

    model("base.gguf", head_with_template("{{ messages }}"));
    // The variant asks for the separate template, but there is none yet, so the template in the
    // model's header decides. Once the file is written below, the same reference gives the other
    // answer.
    variant(variant_of("own", "base.gguf", true));
    EXPECT_FALSE(local.supports_tools("variant:own"));
    test_support::put(models() / "templates" / "base.gguf.jinja", "{{ tools }}");
    EXPECT_TRUE(local.supports_tools("variant:own"));
    EXPECT_TRUE(template_supports_tools(*state, "base.gguf", models() / "templates" / "base.gguf.jinja"));
    // The path leads to no file, and the answer is then no.
    EXPECT_FALSE(template_supports_tools(*state, "base.gguf", models() / "templates" / "unreadable.jinja"));

    model("seeing.gguf");
    test_support::put(models() / "image-parts" / "seeing.gguf", "mmproj");
    variant(variant_of("seeing", "seeing.gguf"));
    EXPECT_TRUE(local.supports_images("seeing.gguf"));
    EXPECT_EQ(local.vision("seeing.gguf"), true);
    EXPECT_FALSE(local.supports_images("base.gguf"));
    // The picture part is looked up under the reference as given, so the variant does not inherit
    // that of its base file.
    EXPECT_FALSE(local.supports_images("variant:seeing"));
    EXPECT_EQ(local.vision("variant:seeing"), false);

    EXPECT_EQ(local.id(), "local");
    EXPECT_EQ(local.locality(), config::Locality::local);
    EXPECT_FALSE(local.is_external());
}

TEST_F(Resolve, AHeaderKnownFromAnEarlierTurnFollowsItsMetaRecord)
{
    model("m.gguf", head_with_template("{{ messages }}"));
    auto const local = provider();
    auto const record = models() / "m.gguf.meta.json";
    // The first question reads the model's header and writes the meta record checked next; the
    // repeated one is asked with the header already known.
    EXPECT_FALSE(local.supports_tools("m.gguf"));
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_FALSE(local.supports_tools("m.gguf"));

    auto meta = QLM_MUST(records::model_meta_from_json(test_support::get(record)));
    // Just the record is changed and the model file keeps its old template, so a new answer shows
    // that the record is followed and not a header remembered in memory.
    meta.header->chat_template = "{{ tools }}";
    test_support::put(record, records::model_meta_to_pretty_json(meta));
    EXPECT_TRUE(local.supports_tools("m.gguf"));
    EXPECT_TRUE(template_supports_tools(*state, "m.gguf", std::nullopt));

    // Without its record the model file's own header counts again.
    std::filesystem::remove(record);
    EXPECT_FALSE(local.supports_tools("m.gguf"));
}

TEST_F(Resolve, TheModelListHoldsTheFilesThenTheVariants)
{
    model("model-q4.gguf", head_with_template("", 4'000'000));
    model("b.gguf", head_with_template("", 1000));
    auto labelled = variant_of("short", "b.gguf");
    labelled.label = "Short answers";
    variant(labelled);
    variant(variant_of("orphan", "deleted.gguf"));

    // The files are handed in here, so the result holds exactly those: neither b.gguf nor the
    // variants appear.
    auto entries = model_list_entries(*state, {{"model-q4.gguf", 4'000'000}});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0],
        (providers::ModelEntry {.provider = "local", .model = "model-q4.gguf", .key = "local/model-q4.gguf",
            .locality = config::Locality::local, .size_bytes = 4'000'000,
            .label = display_name(*state, "model-q4.gguf")}));

    auto listed = provider().list_models();
    ASSERT_TRUE(listed);
    std::vector<std::string> keys;
    for (auto const& entry : *listed)
        keys.push_back(entry.key + " " + (entry.size_bytes ? std::to_string(*entry.size_bytes) : "-") + " "
            + entry.label.value_or("-"));
    // Files come first and variants after them, both by name and not in the order they were
    // written. "short" takes its size from b.gguf. The base of "orphan" is gone, so it stays
    // listed but without a size, and having no label it shows a hyphen for both.
    EXPECT_EQ(keys,
        (std::vector<std::string> {"local/b.gguf 1000 " + display_name(*state, "b.gguf"),
            "local/model-q4.gguf 4000000 " + display_name(*state, "model-q4.gguf"), "local/variant:orphan - -",
            "local/variant:short 1000 Short answers"}));
    // The provider's test gives the same four models, two files and two variants.
    auto tested = provider().test();
    ASSERT_TRUE(tested);
    EXPECT_EQ(tested->size(), 4u);
}

} // namespace
} // namespace qlm::local
