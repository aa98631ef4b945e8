/*
 * Model references are followed from their text form to the model an engine finally picks. Text is
 * split into provider and model, choice lists are cleaned and stored in defaults.json, and the
 * choices are checked against the registered providers. The last tests run a real engine to see
 * which source wins for the default model and which context window belongs to a provider and
 * model.
 */
#include "core/engine/engine.hpp"

#include "core/fs/fs.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::engine {
namespace {

using test_support::get;
using test_support::put;
using test_support::TempDir;

// Joins the two parts with "|" because a model may itself contain slashes: "local|org/model.gguf"
// shows where the split was made. No reference stays no value.
std::optional<std::string> key(std::optional<ModelRef> const& ref)
{
    if (!ref)
        return std::nullopt;
    return ref->provider + "|" + ref->model;
}

TEST(ModelRefs, Parsing)
{
    struct Case {
        char const* text;
        std::optional<std::string> plain;
        std::optional<std::string> device;
    };
    // Both forms split at the first slash, and text without one is no reference. Only the device
    // form trims blanks and resolves "@node": the own id "node-1" is dropped, so
    // "@node-1/ollama/llama3" gives ollama and llama3. Another id becomes "pc-" and its first ten
    // letters or digits in lower case, without hyphens: "3F2A1B4C-9D8E-4F00" gives
    // "pc-3f2a1b4c9d".
    Case const cases[] = {
        {"anthropic/claude-sonnet-4-5", "anthropic|claude-sonnet-4-5", "anthropic|claude-sonnet-4-5"},
        {"local/org/model.gguf", "local|org/model.gguf", "local|org/model.gguf"},
        {"no-slash", std::nullopt, std::nullopt},
        {" ollama/llama3 ", " ollama|llama3 ", "ollama|llama3"},
        {"/model", "|model", "|model"},
        {"provider/", "provider|", "provider|"},
        {"   ", std::nullopt, std::nullopt},
        {"@node-1/ollama/llama3", "@node-1|ollama/llama3", "ollama|llama3"},
        {"@ABCDEFGHIJKL/ollama/llama3", "@ABCDEFGHIJKL|ollama/llama3", "pc-abcdefghij|ollama/llama3"},
        {"@ABCDEFGHIJKL", std::nullopt, std::nullopt},
        {"@3F2A1B4C-9D8E-4F00/ollama/x", "@3F2A1B4C-9D8E-4F00|ollama/x", "pc-3f2a1b4c9d|ollama/x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(key(parse_model_ref(c.text)), c.plain);
        EXPECT_EQ(key(parse_device_model_ref(c.text, "node-1")), c.device);
    }
}

TEST(ModelRefs, ChoiceLists)
{
    using List = std::vector<std::string>;
    // Entries are trimmed, the list is cut to three and blanks at its end are dropped. A blank in
    // the middle stays, since it holds the place of a choice: "c/d" remains the third.
    EXPECT_EQ(clean_choice_list({" a/b ", "", "c/d", "e/f"}), (List {"a/b", "", "c/d"}));
    EXPECT_EQ(clean_choice_list({"a/b", " ", ""}), List {"a/b"});

    Defaults defaults {.all = {"shared/one"}, .devices = {}};
    defaults.devices["n1"] = {"", "own/first"};
    // The only filled entry is the fourth and falls to the limit of three. With nothing left of
    // its own, the device gets the shared list.
    defaults.devices["n2"] = {"", "", "", "own/fourth"};
    defaults.devices["n3"] = {" "};
    EXPECT_EQ(defaults_for_device(defaults, "n1"), List {"own/first"});
    EXPECT_EQ(defaults_for_device(defaults, "n2"), List {"shared/one"});
    EXPECT_EQ(defaults_for_device(defaults, "n3"), List {"shared/one"});
    EXPECT_EQ(defaults_for_device(defaults, "other"), List {"shared/one"});
}

TEST(ModelRefs, DefaultsFile)
{
    TempDir dir;
    EXPECT_EQ(load_defaults(dir.path()), std::nullopt);
    // Four shared choices and a device with only blanks show that cleaning happens on saving:
    // "d/4" is cut off and "node-a" is left out of the file altogether.
    Defaults defaults {.all = {" a/1 ", "b/2", "c/3", "d/4"}, .devices = {}};
    defaults.devices["node-b"] = {"x/y"};
    defaults.devices["node-a"] = {" ", ""};
    ASSERT_TRUE(update_defaults(dir.path(), [&](auto) { return defaults; }));
    EXPECT_EQ(get(dir.path() / "defaults.json"),
        "{\n  \"all\": [\n    \"a/1\",\n    \"b/2\",\n    \"c/3\"\n  ],\n  \"devices\": {\n    \"node-b\": "
        "[\n"
        "      \"x/y\"\n    ]\n  }\n}");
    auto loaded = load_defaults(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->all, (std::vector<std::string> {"a/1", "b/2", "c/3"}));
    EXPECT_EQ(loaded->devices.size(), 1U);
    // Neither a temporary file nor any other helper file may stay beside the saved one.
    EXPECT_EQ(test_support::names_in(dir.path()), std::set<std::string> {"defaults.json"});

    struct Case {
        char const* text;
        bool reads;
    };
    // load_defaults gives no error, only no value, for text it cannot read. An unknown key is
    // tolerated, a repeated field is not.
    Case const cases[] = {
        {R"({})", true},
        {R"({"all":["a/b"],"extra":1})", true},
        {R"({"all":["a/b"],"all":["c/d"]})", false},
        {R"({"all":"a/b"})", false},
        {"not json", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        put(dir.path() / "defaults.json", c.text);
        EXPECT_EQ(load_defaults(dir.path()).has_value(), c.reads);
    }
}

// A change of defaults.json gets what is stored and is saved cleaned; what cannot be read for
// another reason than its absence is never written over.
TEST(ModelRefs, DefaultsChangedInOneStep)
{
    struct Case {
        char const* label;
        std::optional<std::string> before; // none: no file
        bool changes;
        std::optional<std::size_t> stored_devices; // what the change was given; none: nothing
        std::string after;
    };
    auto const saved = std::string(
        "{\n  \"all\": [\n    \"a/1\"\n  ],\n  \"devices\": {\n    \"n\": [\n      \"x/y\"\n    ]\n  }\n}");
    Case const cases[] = {
        {"a missing file is made", std::nullopt, true, std::nullopt,
            "{\n  \"all\": [\n    \"a/1\"\n  ],\n  \"devices\": {}\n}"},
        {"a stored device is kept", R"({"devices":{"n":["x/y"]}})", true, 1U, saved},
        {"a file that is no defaults is taken for none", "not json", true, std::nullopt,
            "{\n  \"all\": [\n    \"a/1\"\n  ],\n  \"devices\": {}\n}"},
        {"a change that keeps the file", R"({"devices":{"n":["x/y"]}})", false, 1U,
            R"({"devices":{"n":["x/y"]}})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        if (c.before)
            put(dir.path() / "defaults.json", *c.before);
        std::optional<std::size_t> seen;
        auto const changed
            = update_defaults(dir.path(), [&](std::optional<Defaults> stored) -> std::optional<Defaults> {
                  // seen stays empty when the change is given nothing, which tells a missing or
                  // unreadable text from stored defaults with no devices.
                  if (stored)
                      seen = stored->devices.size();
                  // Returning no value leaves the file alone down to its bytes: the last row keeps
                  // its compact text and is not laid out anew.
                  if (!c.changes)
                      return std::nullopt;
                  auto defaults = stored.value_or(Defaults {});
                  defaults.all = {" a/1 "};
                  return defaults;
              });
        ASSERT_TRUE(changed) << changed.error().full_text();
        EXPECT_EQ(seen, c.stored_devices);
        EXPECT_EQ(get(dir.path() / "defaults.json"), c.after);
    }

    TempDir dir;
    // A folder in the file's place makes reading fail for a reason other than absence, for any
    // user including root.
    std::filesystem::create_directories(dir.path() / "defaults.json");
    bool asked = false;
    EXPECT_FALSE(update_defaults(dir.path(), [&](auto) -> std::optional<Defaults> {
        asked = true;
        return Defaults {};
    }));
    EXPECT_FALSE(asked) << "an unreadable file was taken for none";
}

TEST(ModelRefs, CheckedChoices)
{
    providers::ProviderRegistry registry;
    // Null providers are enough here because the check only asks whether an id is registered.
    registry.emplace("ollama", nullptr);
    registry.emplace("pc-abcdefghij", nullptr);
    // Each choice gets one entry, in the order given. "@ABCDEFGHIJKL" becomes the registered
    // "pc-abcdefghij", while "@OTHERNODE12" becomes "pc-othernode1", which is not there. Missing
    // ids that begin with "pc-" are reported as unreachable computers, others such as "openai" as
    // services not set up.
    auto checked = check_model_choices({"ollama/llama3", "openai/gpt-4o", "@ABCDEFGHIJKL/x/y",
                                           "@OTHERNODE12/x/y", "pc-zzz/m", "junk", "@me/ollama/q"},
        "me", registry);
    std::vector<std::string> notes;
    for (auto const& entry : checked)
        notes.push_back(entry.model ? "ok " + *key(entry.model) : entry.note);
    EXPECT_EQ(notes,
        (std::vector<std::string> {"ok ollama|llama3", "its service is not set up on this device",
            "ok pc-abcdefghij|x/y", "its computer is not reachable from this device right now",
            "its computer is not reachable from this device right now", "the choice could not be read",
            "ok ollama|q"}));
}

class DefaultModel : public testing::Test {
protected:
    // Can be called again within a test: it rewrites config.toml in the same folder and replaces
    // the engine. The extra text goes in front so that its keys stay at the top level of the TOML.
    void start(std::string const& extra)
    {
        config::DataPaths paths {dir.path(), dir.path()};
        put(dir.path() / "config.toml",
            extra
                + "[node]\nid = \"me\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n"
                  "[providers.ollama]\nkind = \"ollama\"\nbase_url = \"http://127.0.0.1:9\"\nlocality = "
                  "\"local\"\n");
        engine = QLM_MUST(create(paths));
    }

    TempDir dir;
    SharedEngine engine;
};

TEST_F(DefaultModel, SourcesInOrder)
{
    start("");
    EXPECT_EQ(key(default_model(*engine)), "anthropic|claude-sonnet-4-5");
    start("default_model = \"openai/gpt-4o\"\n");
    EXPECT_EQ(key(default_model(*engine)), "openai|gpt-4o");
    // "missing" is no registered provider, so only the second choice is left, and it wins over
    // default_model from the config. The engine was created before this update, so the file is
    // read when the default is asked for.
    Defaults defaults {.all = {"missing/model", "ollama/llama3"}, .devices = {}};
    ASSERT_TRUE(update_defaults(dir.path(), [&](auto) { return defaults; }));
    EXPECT_EQ(default_choices(*engine).size(), 1U);
    EXPECT_EQ(key(default_model(*engine)), "ollama|llama3");
}

TEST_F(DefaultModel, ContextWindows)
{
    start("");
    struct Case {
        char const* provider;
        char const* model;
        std::uint64_t window;
    };
    // The answer goes by the provider's name, even for those not configured here. Names are
    // case-sensitive: "Ollama" gets the 32000 of an unknown provider. A "pc-" provider or an "@"
    // model gives 0, but "anthropic" is decided before its model is looked at, so "@x" still gives
    // 200000.
    Case const cases[] = {
        {"openai", "anything", 128000},
        {"ollama", "llama3", 8192},
        {"Ollama", "llama3", 32000},
        {"starter", "m", 32000},
        {"anthropic", "@x", 200000},
        {"pc-abc", "ollama/llama3", 0},
        {"other", "@node/x", 0},
        {"other", "x", 32000},
        {"local", "not-installed", 8192},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.provider);
        EXPECT_EQ(context_window(*engine, c.provider, c.model), c.window);
    }
}

} // namespace
} // namespace qlm::engine
