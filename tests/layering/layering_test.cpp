#include "tests/layering/layering.hpp"

#include "tests/support/scratch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

namespace qlm::layering {
namespace {

using test_support::put;
using test_support::TempDir;

using Files = std::map<std::string, std::string>;

// The map of the small tree below, with the uses of some rows changed: a table per layer, and a
// table of another kind between them.
std::string readme(Files const& changed = {})
{
    Files uses = {{"base", "—"}, {"live", "base"}, {"store", "`base`"}, {"engine", "base, store"},
        {"turn", "base, engine"}};
    for (auto const& [module, cell] : changed)
        uses[module] = cell;
    return "# core\n\n"
           "| Module | Holds | Uses |\n"
           "| --- | --- | --- |\n"
           "| `base` | the vocabulary | "
        + uses["base"] + " |\n| `live` | the replies being streamed | " + uses["live"]
        + " |\n"
          "\n"
          "| Library | Seen in |\n"
          "| --- | --- |\n"
          "| `sqlite` | store |\n"
          "\n"
          "| Module | Holds | Uses |\n"
          "|:--|:--|:--|\n"
          "| `store` | the chats | "
        + uses["store"] + " |\n| `engine` | the shared state | " + uses["engine"]
        + " |\n| `turn` (engine/turn) | the chat turn | " + uses["turn"] + " |\n";
}

// A small tree that keeps every rule: base under store under engine, turn on engine in a folder of
// engine's, live beside them, the node above and the desktop program above that.
Files const SOUND = {
    {"core/README.md", readme()},
    {"core/base/CMakeLists.txt", "qlm_module(base LIBS fmt::fmt)\n"},
    {"core/base/text.hpp", "#pragma once\nnamespace qlm::base {\nint size();\n}\n"},
    {"core/live/CMakeLists.txt", "qlm_module(live DEPS base)\n"},
    {"core/live/live.hpp", "#include \"core/base/text.hpp\"\nnamespace qlm::live {\nint f();\n}\n"},
    {"core/store/CMakeLists.txt",
        "find_package(SQLite3 REQUIRED)\n"
        "qlm_module(store DEPS base # the only one\n  LIBS SQLite::SQLite3)\n"},
    {"core/store/store.hpp",
        "#include \"core/base/text.hpp\"\nnamespace qlm::store {\nnamespace sqlite {\nint f();\n}\n}\n"},
    {"core/store/store.cpp",
        "#include \"core/store/store.hpp\"\n#include <vector>\n"
        "namespace qlm::store::rows {\nint f();\n}\n"},
    {"core/engine/CMakeLists.txt", "qlm_module(engine DEPS base store)\n"},
    {"core/engine/engine.hpp", "#include \"core/store/store.hpp\"\nnamespace qlm::engine {\nint f();\n}\n"},
    {"core/engine/turn/CMakeLists.txt", "qlm_module(turn DEPS base engine)\n"},
    {"core/engine/turn/turn.cpp",
        "#include \"core/engine/engine.hpp\"\nnamespace qlm::engine {\nint f();\n}\n"},
    {"server/CMakeLists.txt", "qlm_module(server DEPS engine)\n"},
    {"server/node.hpp", "#include \"core/engine/engine.hpp\"\nnamespace qlm::server {\nint f();\n}\n"},
    {"desktop/main.cpp",
        "#include \"server/node.hpp\"\n#include \"core/live/live.hpp\"\n"
        "namespace qlm::desktop {\nint f();\n}\n"},
};

struct TreeCase {
    char const* name;
    Files changes;
    char const* allowed;
    std::vector<std::string> findings;
};

TEST(Layering, FindsEveryPlantedFaultAndNoOther)
{
    TreeCase const cases[] = {
        {"a sound tree", {}, "", {}},
        {"an include of a module outside DEPS",
            {{"core/store/store.cpp",
                "#include \"core/live/live.hpp\"\nnamespace qlm::store {\nint f();\n}\n"}},
            "",
            {"core/store/store.cpp: includes \"core/live/live.hpp\" of module live, which is not in the DEPS "
             "of "
             "store"}},
        {"the node's include outside its DEPS",
            {{"server/node.cpp", "#include \"core/live/live.hpp\"\nnamespace qlm::server {\nint f();\n}\n"}},
            "",
            {"server/node.cpp: includes \"core/live/live.hpp\" of module live, which is not in the DEPS of "
             "server"}},
        {"another module's namespace",
            {{"core/store/helpers.cpp", "namespace qlm::engine {\nvoid push();\n}\n"}}, "",
            {"core/store/helpers.cpp: declares qlm::engine, not the namespace of its folder (qlm::store)"}},
        {"another module's namespace inside the own one",
            {{"core/store/helpers.cpp",
                "namespace qlm {\nnamespace store {\nint f();\n}\nnamespace live {\nint f();\n}\n}\n"}},
            "",
            {"core/store/helpers.cpp: declares qlm, not the namespace of its folder (qlm::store)",
                "core/store/helpers.cpp: declares qlm::live, not the namespace of its folder (qlm::store)"}},
        {"plain qlm allowed, with its detail but not the namespaces inside it",
            {{"core/base/result.hpp",
                "namespace qlm {\nnamespace detail {\nint f();\n}\n}\nnamespace qlm::json::detail {\nint "
                "f();\n}\n"}},
            "namespace core/base qlm\n",
            {"core/base/result.hpp: declares qlm::json, not the namespace of its folder (qlm::base)"}},
        {"a subfolder's namespace in its parent",
            {{"core/engine/state.hpp", "namespace qlm::engine::turn {\nint f();\n}\n"}}, "", {}},
        {"a cycle of modules that list each other",
            {{"core/store/CMakeLists.txt", "qlm_module(store DEPS base engine)\n"},
                {"core/README.md", readme({{"store", "base, engine"}})},
                {"core/store/store.cpp",
                    "#include \"core/engine/engine.hpp\"\nnamespace qlm::store {\nint f();\n}\n"}},
            "",
            {"modules include each other in a cycle (engine, store): engine -> store "
             "(core/engine/engine.hpp), "
             "store -> engine (core/store/store.cpp)"}},
        {"a cycle through three modules",
            {{"core/base/CMakeLists.txt", "qlm_module(base DEPS engine)\n"},
                {"core/README.md", readme({{"base", "engine"}})},
                {"core/base/text.cpp",
                    "#include \"core/engine/engine.hpp\"\nnamespace qlm::base {\nint f();\n}\n"}},
            "",
            {"modules include each other in a cycle (base, engine, store): base -> engine "
             "(core/base/text.cpp), "
             "engine -> store (core/engine/engine.hpp), store -> base (core/store/store.hpp)"}},
        {"core reaching up to the node and the desktop",
            {{"core/engine/engine.cpp",
                "#include \"server/node.hpp\"\n#include \"desktop/window.hpp\"\nnamespace qlm::engine {\nint "
                "f();\n}\n"}},
            "",
            {"core/engine/engine.cpp: core includes \"server/node.hpp\"",
                "core/engine/engine.cpp: core includes \"desktop/window.hpp\""}},
        {"faults on the allow-list pass",
            {{"core/store/store.cpp",
                 "#include \"core/live/live.hpp\"\nnamespace qlm::store {\nint f();\n}\n"},
                {"core/store/helpers.cpp", "namespace qlm::engine::detail {\nint f();\n}\n"},
                {"core/live/now.cpp",
                    "#include \"core/engine/engine.hpp\"\nnamespace qlm::live {\nint f();\n}\n"},
                {"core/live/CMakeLists.txt", "qlm_module(live DEPS base engine)\n"},
                {"core/README.md", readme({{"live", "base, engine"}})}},
            "# why each one waits\n"
            "include store live   # until live moves\n"
            "namespace core/store/helpers.cpp qlm::engine\n"
            "cycle store engine live\n",
            {}},
        {"a folder on the allow-list covers its files",
            {{"core/store/a.cpp", "namespace qlm::sync {\nint f();\n}\n"},
                {"core/store/b.hpp", "namespace qlm::sync {\nint f();\n}\n"}},
            "namespace core/store qlm::sync\n", {}},
        {"an allowance that lets nothing pass", {},
            "\n\ninclude store live\nnamespace core/stores qlm::engine  # a folder that is not there\n",
            {"allow-list line 3 (store live) lets nothing pass now: delete it",
                "allow-list line 4 (core/stores qlm::engine) lets nothing pass now: delete it"}},
        {"a row that differs from its module's DEPS",
            {{"core/README.md", readme({{"store", "live"}}) + "| `live` | again | base |\n"},
                {"core/engine/turn/CMakeLists.txt", "qlm_module(turn DEPS base engine store)\n"}},
            "",
            {"core/README.md line 14: the row of store differs from its DEPS in core/store/CMakeLists.txt: "
             "it "
             "lacks base and names live, not in them",
                "core/README.md line 16: the row of turn differs from its DEPS in "
                "core/engine/turn/CMakeLists.txt: it lacks store",
                "core/README.md line 17: module live has a row already (line 6)"}},
        {"a module without a row and rows of no module",
            {{"core/README.md",
                "| Module | Holds | Uses |\n| - | - | - |\n| `base` | x | |\n| `store` | x | base |\n"
                "| `engine` | x | base, store |\n| turn | x | base, engine |\n| `server` | x | engine |\n"
                "| `trash` | x | base |\n"}},
            "",
            {"core/README.md line 6: the row names no module",
                "core/README.md line 7: the row of server names no module of core",
                "core/README.md line 8: the row of trash names no module of core",
                "core/README.md: module turn (core/engine/turn) has no row",
                "core/README.md: module live (core/live) has no row"}},
        {"no map of core", {{"core/README.md", ""}}, "",
            {"core/README.md: module base (core/base) has no row",
                "core/README.md: module engine (core/engine) has no row",
                "core/README.md: module turn (core/engine/turn) has no row",
                "core/README.md: module live (core/live) has no row",
                "core/README.md: module store (core/store) has no row"}},
        {"a cycle on the allow-list that has grown",
            {{"core/store/CMakeLists.txt", "qlm_module(store DEPS base engine)\n"},
                {"core/store/store.cpp",
                    "#include \"core/engine/engine.hpp\"\nnamespace qlm::store {\nint f();\n}\n"},
                {"core/base/text.cpp",
                    "#include \"core/store/store.hpp\"\nnamespace qlm::base {\nint f();\n}\n"},
                {"core/base/CMakeLists.txt", "qlm_module(base DEPS store)\n"},
                {"core/README.md", readme({{"store", "base, engine"}, {"base", "store"}})}},
            "cycle engine store\n",
            {"modules include each other in a cycle (base, engine, store): base -> store "
             "(core/base/text.cpp), "
             "store -> base (core/store/store.hpp)",
                "allow-list line 1 (engine store) lets nothing pass now: delete it"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Files files = SOUND;
        for (auto const& [path, text] : c.changes)
            files[path] = text;
        for (auto const& [path, text] : files)
            put(dir.path() / path, text);
        auto allowed = parse_allowances(c.allowed);
        ASSERT_TRUE(allowed) << allowed.error().full_text();
        auto findings = check_tree(dir.path(), *allowed);
        ASSERT_TRUE(findings) << findings.error().full_text();
        EXPECT_EQ(*findings, c.findings);
    }
}

TEST(Layering, CoreWithoutItsMapIsAFault)
{
    TempDir dir;
    for (auto const& [path, text] : SOUND)
        if (path != "core/README.md")
            put(dir.path() / path, text);
    std::vector<Allowance> allowed;
    auto findings = check_tree(dir.path(), allowed);
    ASSERT_TRUE(findings) << findings.error().full_text();
    EXPECT_EQ(*findings,
        std::vector<std::string> {"core/README.md is missing, and with it the row of each module of core"});
}

TEST(Layering, DeclarationsInCommentsStringsAndMacrosDoNotCount)
{
    struct Case {
        char const* name;
        char const* text;
        std::vector<std::string> namespaces;
        std::vector<std::string> includes;
    };
    Case const cases[] = {
        {"nested and joined",
            "namespace qlm { namespace store::sqlite { int f(); } namespace { namespace x { int g; } } }",
            {"qlm", "qlm::store::sqlite", "qlm::x"}, {}},
        {"a body closed before the next",
            "namespace qlm::a { struct S { int f() { return '}'; } }; }\n"
            "namespace qlm::b { int g; }",
            {"qlm::a", "qlm::b"}, {}},
        {"comments",
            "// namespace qlm::a { int f;\n/* namespace qlm::b { int f; */ namespace qlm::c { int f; }",
            {"qlm::c"}, {}},
        {"strings", "auto s = \"namespace qlm::a { int f;\"; auto c = '\"'; namespace qlm::b { int f; }",
            {"qlm::b"}, {}},
        {"raw strings", "auto sql = R\"sql(namespace qlm::a { int f; \" )sql\"; namespace qlm::b { int f; }",
            {"qlm::b"}, {}},
        {"digit separators", "int n = 1'000; namespace qlm::b { int f; }", {"qlm::b"}, {}},
        {"aliases and using",
            "namespace fs = std::filesystem; using namespace qlm::a; namespace qlm::b { using namespace std; "
            "}",
            {"qlm::b"}, {}},
        {"inline namespaces", "inline namespace qlm::v1 { int f; }", {"qlm::v1"}, {}},
        // Naming another module's class to point at it declares nothing in that module.
        {"forward declarations and empty bodies",
            "namespace qlm::engine {\nclass Engine;\nstruct Parts; // why\n}\nnamespace qlm::a {}\n"
            "namespace qlm::b { class Engine; int f(); }\nnamespace qlm::c { class E {}; }\n"
            "namespace qlm::d { struct ; }\nnamespace qlm::e { class",
            {"qlm::b", "qlm::c", "qlm::d", "qlm::e"}, {}},
        {"macros",
            "#define OPEN namespace qlm::a { \\\n  int x; \n#include \"core/a/a.hpp\"\n"
            "  #  include \"core/b/b.hpp\" // why\n#include <vector>\n",
            {}, {"core/a/a.hpp", "core/b/b.hpp"}},
        {"an include in a comment", "/*\n#include \"core/a/a.hpp\"\n*/\n", {}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto facts = scan_source(c.text);
        EXPECT_EQ(facts.namespaces, c.namespaces);
        EXPECT_EQ(facts.includes, c.includes);
    }
}

TEST(Layering, ReadsModulesAndAllowances)
{
    auto module = read_module("# qlm_module(old)\nqlm_module(turn DEPS base engine # the chat turn\n"
                              "  compact LIBS fmt::fmt PRIVATE_LIBS x)\n",
        "core/engine/turn");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->name, "turn");
    EXPECT_EQ(module->deps, (std::vector<std::string> {"base", "engine", "compact"}));
    EXPECT_FALSE(read_module("add_library(qlm_desktop STATIC a.cpp)\n", "desktop"));

    auto rows = read_module_rows("| Module | Holds | Uses |\n|---|---|---|\n"
                                 "| `turn` (engine/turn) | a | base, `engine`,compact |\n"
                                 "  | `base` | b, c | — |  \n"
                                 "| store | d | base\n"
                                 "text\n| `after` | a table ended | base |\n");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].module, "turn");
    EXPECT_EQ(rows[0].uses, (std::vector<std::string> {"base", "engine", "compact"}));
    EXPECT_EQ(rows[0].line, 3);
    EXPECT_EQ(rows[1].module, "base");
    EXPECT_TRUE(rows[1].uses.empty());
    EXPECT_EQ(rows[2].module, "");
    EXPECT_EQ(rows[2].uses, std::vector<std::string> {"base"});
    EXPECT_EQ(rows[2].line, 5);

    auto allowed = parse_allowances("# heading\ncycle tools engine builtins # why\n\n");
    ASSERT_TRUE(allowed) << allowed.error().full_text();
    ASSERT_EQ(allowed->size(), 1u);
    EXPECT_EQ(allowed->front().line, 2);
    EXPECT_EQ(allowed->front().words, (std::vector<std::string> {"builtins", "engine", "tools"}));

    for (auto const* wrong :
        {"include store\n", "namespace core/store\n", "cycle store\n", "allow store live\n"}) {
        SCOPED_TRACE(wrong);
        auto refused = parse_allowances(wrong);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().starts_with("allow-list line 1: not "));
    }
}

// The writes' check over sources of every shape: a raw write is found on its line wherever it stands
// in code, never in a comment, a literal or a preprocessor line, never in core/fs, and only a line
// of the allow-list naming the file and the word lets it pass.
TEST(KeptWrites, FindsEveryRawWriteOutsideTheDoorAndNoOther)
{
    struct Case {
        char const* name;
        char const* file;
        char const* text;
        char const* allowed;
        std::vector<std::string> findings;
    };
    auto const found = [](char const* place, char const* word) {
        return fmt::format("{}: {} writes a file without its path's lock; a kept file is written by "
                           "fs::replace_file, fs::append_file or fs::update_file",
            place, word);
    };
    Case const cases[] = {
        {"the locked writes pass", "core/agents/saves.cpp",
            "Result<> f() { QLM_TRY(fs::replace_file(p, t)); fs::append_file(p, t);\n"
            "return fs::update_file(p, change); }\n",
            "", {}},
        {"the plain atomic write", "core/agents/saves.cpp",
            "int x;\nauto w = fs::write_unshared_file(p, t);\n", "",
            {found("core/agents/saves.cpp:2", "write_unshared_file")}},
        {"File's openings for writing", "server/routes/agents.cpp",
            "auto a = fs::File::open_append(p);\n\nauto b = fs::File::open_truncated(p);\n"
            "auto c = fs::File::open_existing_append(p); auto d = fs::File::open_read(p);\n",
            "",
            {found("server/routes/agents.cpp:1", "open_append"),
                found("server/routes/agents.cpp:3", "open_truncated"),
                found("server/routes/agents.cpp:4", "open_existing_append")}},
        {"streams, open flags and copies", "desktop/main.cpp",
            "std::ofstream out(p); std::ifstream in(p);\nint fd = ::open(p, O_WRONLY | O_CREAT, 0600);\n"
            "stdfs::copy_file(a, b);\n",
            "",
            {found("desktop/main.cpp:1", "ofstream"), found("desktop/main.cpp:2", "O_WRONLY"),
                found("desktop/main.cpp:2", "O_CREAT"), found("desktop/main.cpp:3", "copy_file")}},
        {"comments, literals and includes", "core/sync/files.cpp",
            "#include <fstream>\n// fs::write_unshared_file(p)\n/* std::ofstream o; */\n"
            "auto t = \"O_WRONLY\"; auto r = R\"(copy_file)\";\nint write_unshared_files = 0;\n",
            "", {}},
        {"the door itself", "core/fs/fs_write.cpp", "int fd = ::open(p, O_WRONLY | O_CREAT);\n", "", {}},
        {"a line of the allow-list", "core/runtime/download.cpp",
            "auto a = fs::File::open_truncated(p);\nauto b = fs::write_unshared_file(p, t);\n",
            "core/runtime/download.cpp open_truncated  # the .part file of one download\n",
            {found("core/runtime/download.cpp:2", "write_unshared_file")}},
        {"a line of another file", "core/runtime/download.cpp", "auto a = fs::File::open_truncated(p);\n",
            "core/runtime/install.cpp open_truncated  # its own\n",
            {found("core/runtime/download.cpp:1", "open_truncated")}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto allowed = parse_write_allowances(c.allowed);
        ASSERT_TRUE(allowed) << allowed.error().full_text();
        EXPECT_EQ(check_writes_in(c.file, c.text, *allowed), c.findings);
    }
}

TEST(KeptWrites, AWordOfTheListThatLetsNothingPassIsAFault)
{
    TempDir dir;
    put(dir.path() / "core/runtime/download.cpp", "auto a = fs::File::open_truncated(p);\n");
    put(dir.path() / "core/fs/fs.hpp", "Result<> write_unshared_file(path, bytes);\n");
    auto allowed = parse_write_allowances(
        "# heading\n\ncore/runtime/download.cpp open_truncated open_append  # one download\n"
        "core/gone.cpp write_unshared_file  # moved away\n");
    ASSERT_TRUE(allowed) << allowed.error().full_text();
    auto findings = check_writes(dir.path(), *allowed);
    ASSERT_TRUE(findings) << findings.error().full_text();
    EXPECT_EQ(*findings,
        (std::vector<std::string> {"writes' allow-list line 3 (core/runtime/download.cpp open_append) lets "
                                   "nothing pass now: delete the word",
            "writes' allow-list line 4 (core/gone.cpp write_unshared_file) lets nothing pass now: delete the "
            "word"}));

    struct Refused {
        char const* line;
        char const* error;
    };
    Refused const refused[] = {
        {"core/a.cpp open_append\n",
            "writes' allow-list line 1: no reason after '#': core/a.cpp open_append"},
        {"core/a.cpp open_append #   \n",
            "writes' allow-list line 1: no reason after '#': core/a.cpp open_append #   "},
        {"core/a.cpp  # why\n", "writes' allow-list line 1: not \"<file> <word>...\": core/a.cpp  # why"},
        {"core/a.cpp rename  # why\n", "writes' allow-list line 1: rename is no raw write"},
    };
    for (auto const& r : refused) {
        SCOPED_TRACE(r.line);
        auto const parsed = parse_write_allowances(r.line);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), r.error);
    }
}

} // namespace
} // namespace qlm::layering
