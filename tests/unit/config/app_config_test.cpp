/*
 * Tests the loading and saving of an account's `config.toml` together with the `node-id` file in
 * the data root, on real files in temporary folders. A load can itself write: it creates missing
 * settings, brings the two node ids into line and corrects the media section once. The tests
 * therefore put files in place, load, and then compare both the returned record and the text on
 * disk. Failed loads and saves must leave the existing settings text unchanged. The name given to
 * a new node is checked separately, from a variable and a host name file.
 */
#include "core/config/app_config.hpp"

#include "core/config/accounts.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace qlm::config {
namespace {

namespace stdfs = std::filesystem;
using qlm::test_support::get;
using qlm::test_support::put;
using qlm::test_support::ScopedEnv;
using qlm::test_support::TempDir;

// The file a new account folder gets; @ID@ stands for its node id.
constexpr char NEW_FOLDER_SETTINGS[] = R"(runners = []
triggers = []

[node]
id = "@ID@"
name = "desk-7"

[sync]
enabled = true
interval_secs = 30
peers = []

[speech]

[phone]
enabled = false
provider = ""
numbers = []
rules = []
outbound_agents = []
voice = ""
transcription_engine = ""
auto_reply_sms = false

[media]
timeout_secs = 1200
custom = []
share = true
defaults_fixed = false

[media.on]

[media.cloud]

[account]
service_url = "https://account.tarnwick.com/account/"
share_chats = false
report_errors = false
pending = false
skipped = false
backup = false

[account.local_backup]
enabled = false
every_minutes = 1440
include = []
keep = 5

[tools]
roots = []

[mcp]

[email]

[calendars]

[server]
bind = "0.0.0.0"
port = 7788
require_auth = false

[providers.ollama]
kind = "ollama"
base_url = "http://127.0.0.1:11434"
locality = "local"
models = []
enabled = true

[office]
address = "http://localhost:8080"
enabled = false
)";

// The id is made afresh for a new folder, so the expected text can only be completed after the
// load. `regex_replace` gives `$` a special meaning in the replacement, but a UUID of hex digits
// and dashes holds none.
std::string with_id(std::string text, std::string const& id)
{
    return std::regex_replace(text, std::regex("@ID@"), id);
}

// An account folder under a temporary data root.
struct Folder {
    // Only the account folder is created. With neither `config.toml` nor `node-id` present, a load
    // on a fresh Folder takes the path for new accounts unless the test puts files there first.
    Folder()
    {
        paths.data_root = dir.path();
        paths.account_dir = dir.path() / "accounts" / "guest";
        stdfs::create_directories(paths.account_dir);
    }
    stdfs::path config() const { return paths.account_dir / "config.toml"; }
    stdfs::path node_id() const { return paths.data_root / "node-id"; }

    TempDir dir;
    DataPaths paths;
};

// A failed load is recorded without ending the test, and a default record is returned so that the
// error result is not dereferenced. Tests that expect a failure call `load_app_config` directly.
AppConfig must_load(Folder const& folder)
{
    auto config = load_app_config(folder.paths);
    EXPECT_TRUE(config) << (config ? "" : config.error().full_text());
    return config ? *config : AppConfig {};
}

// `defaults_fixed = true` keeps the media correction from rewriting the file, so in the tests
// using this text a changed file can only come from the node id.
constexpr char MINIMAL[] = "[node]\nid = \"id-in-file\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n";

TEST(LoadAppConfig, NewFolderGetsTheExactSettingsFile)
{
    Folder folder;
    // The expected text holds `name = "desk-7"`, so the variable is set to keep the result
    // independent of the computer running the test.
    ScopedEnv hostname("HOSTNAME", "desk-7");
    auto config = must_load(folder);

    // This is the form of a random UUID: the third group starts with 4 and the fourth with 8, 9, a
    // or b.
    EXPECT_TRUE(std::regex_match(
        config.node.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << config.node.id;
    EXPECT_EQ(get(folder.config()), with_id(NEW_FOLDER_SETTINGS, config.node.id));
    EXPECT_EQ(get(folder.node_id()), config.node.id) << "the node-id file is written without a line end";
    // The mask drops the set-id and sticky bits, leaving exactly read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(stdfs::status(folder.config()).permissions() & stdfs::perms::all,
        stdfs::perms::owner_read | stdfs::perms::owner_write);

    EXPECT_EQ(server_config(config), (ServerConfig {"0.0.0.0", 7788, false}));
    EXPECT_FALSE(config.media.defaults_fixed) << "the media correction runs at the next load";

    // The next load reads the file back, corrects the media section once, and then stays put.
    auto again = must_load(folder);
    EXPECT_EQ(again.node, config.node);
    EXPECT_TRUE(again.media.defaults_fixed);
    auto corrected = get(folder.config());
    EXPECT_NE(corrected.find("share = true\ndefaults_fixed = true\n"), std::string::npos) << corrected;
    // Equal records and equal text on the third load show that the correction is not applied
    // again.
    auto third = must_load(folder);
    EXPECT_EQ(third, again);
    EXPECT_EQ(get(folder.config()), corrected);
}

TEST(LoadAppConfig, NewFolderTakesTheNodeIdOfTheComputer)
{
    Folder folder;
    // The spaces and the line end are trimmed from the id that is used, but the file itself keeps
    // them.
    put(folder.node_id(), "  computer-id\n");
    auto config = must_load(folder);
    EXPECT_EQ(config.node.id, "computer-id");
    EXPECT_NE(get(folder.config()).find("id = \"computer-id\"\n"), std::string::npos);
    EXPECT_EQ(get(folder.node_id()), "  computer-id\n") << "the node-id file decides and is not rewritten";
}

TEST(LoadAppConfig, NodeIdFileDecidesTheNodeId)
{
    // An unset `node_id_file` means that no such file is put in place. In the last case `other\n`
    // is trimmed to `other`, which replaces `id-in-file` both in the record and in `config.toml`,
    // while `node-id` keeps its line end.
    struct Case {
        char const* name;
        std::optional<std::string> node_id_file;
        char const* id;
        bool config_rewritten;
        char const* node_id_after;
    };
    Case const cases[] = {
        {"no node-id file: it gets the file's id", std::nullopt, "id-in-file", false, "id-in-file"},
        {"an empty node-id file counts as none", " \n", "id-in-file", false, "id-in-file"},
        {"the same id", "id-in-file", "id-in-file", false, "id-in-file"},
        {"another id wins", "other\n", "other", true, "other\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        put(folder.config(), MINIMAL);
        if (c.node_id_file)
            put(folder.node_id(), *c.node_id_file);
        auto config = must_load(folder);
        EXPECT_EQ(config.node.id, c.id);
        // The whole text is compared, so an unneeded save that changes the formatting would show
        // up as well.
        EXPECT_EQ(get(folder.config()) != MINIMAL, c.config_rewritten);
        if (c.config_rewritten) {
            EXPECT_NE(get(folder.config()).find(std::string("id = \"") + c.id + "\""), std::string::npos);
        }
        EXPECT_EQ(get(folder.node_id()), c.node_id_after);
    }
}

TEST(LoadAppConfig, AnUnreadableNodeIdFileIsNotReplaced)
{
    Folder folder;
    put(folder.config(), MINIMAL);
    // A directory at this path exists but cannot be read as a file. That must not count as a
    // missing file, which would be filled with the id from the settings.
    stdfs::create_directories(folder.node_id());
    auto config = must_load(folder);
    EXPECT_EQ(config.node.id, "id-in-file");
    EXPECT_TRUE(stdfs::is_directory(folder.node_id()));
    EXPECT_EQ(get(folder.config()), MINIMAL);
}

TEST(LoadAppConfig, MediaCorrectionRunsOnce)
{
    struct Case {
        char const* name;
        char const* media;
        bool share;
        bool fixed;
        std::uint64_t timeout;
        bool rewritten;
    };
    // Without a true mark, `share` becomes true and a time limit of 0 becomes 1200, while a limit
    // of 30 stays. With the mark already true, even `share = false` and a limit of 0 are kept, so
    // a later choice by the user is not undone.
    Case const cases[] = {
        {"not fixed yet", "defaults_fixed = false\nshare = false\ntimeout_secs = 0\n", true, true, 1200,
            true},
        {"missing mark", "share = false\n", true, true, 1200, true},
        {"a time limit of its own stays", "timeout_secs = 30\n", true, true, 30, true},
        {"already fixed", "defaults_fixed = true\nshare = false\ntimeout_secs = 0\n", false, true, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        // The same id stands in both files, so a rewrite in these cases can only come from the
        // media correction.
        put(folder.node_id(), "n");
        std::string text = std::string("[node]\nid = \"n\"\nname = \"Desk\"\n[media]\n") + c.media;
        put(folder.config(), text);
        auto config = must_load(folder);
        EXPECT_EQ(config.media.share, c.share);
        EXPECT_EQ(config.media.defaults_fixed, c.fixed);
        EXPECT_EQ(config.media.timeout_secs, c.timeout);
        EXPECT_EQ(get(folder.config()) != text, c.rewritten);
        auto again = load_app_config(folder.paths);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, config);
    }
}

TEST(LoadAppConfig, FailuresLeaveTheFileAsItIs)
{
    // The key gets 60,000 parts, far past the limit of 128 levels. It must end in the ordinary
    // nesting error, where a reader recursing once for every part could run out of stack.
    std::string deep_key = "a";
    for (int part = 1; part < 60'000; ++part)
        deep_key += ".a";
    struct Case {
        char const* name;
        std::string text;
        char const* message_end;
    };
    // A null `message_end` marks errors found in the TOML text itself, whose messages are checked
    // by their start instead. For the others only the end is compared, as the message may begin
    // with the position.
    Case const cases[] = {
        {"a syntax error", "[node\n", nullptr},
        {"no node section", "[server]\nport = 1\n", "missing field `node`"},
        {"a node without name", "[node]\nid = \"x\"\n", "missing field `name`"},
        {"a port in quotes", "[node]\nid = \"x\"\nname = \"y\"\n[server]\nport = \"7788\"\n",
            "invalid type: string \"7788\", expected u16"},
        {"a port too large", "[node]\nid = \"x\"\nname = \"y\"\n[server]\nport = 70000\n",
            "invalid value: integer `70000`, expected u16"},
        {"compact_at too large", "compact_at = 300\n[node]\nid = \"x\"\nname = \"y\"\n",
            "invalid value: integer `300`, expected u8"},
        {"not UTF-8", "[node]\nid = \"\xff\"\nname = \"y\"\n", nullptr},
        {"a key nested too deep", "[node]\nid = \"x\"\nname = \"y\"\n" + deep_key + " = 1\n",
            "keys, tables and arrays nest more than 128 levels deep"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        put(folder.config(), c.text);
        auto config = load_app_config(folder.paths);
        ASSERT_FALSE(config);
        if (c.message_end) {
            EXPECT_TRUE(config.error().message().ends_with(c.message_end)) << config.error().message();
        } else {
            EXPECT_TRUE(config.error().message().starts_with("TOML parse error at line"))
                << config.error().message();
        }
        EXPECT_EQ(get(folder.config()), c.text);
        // The node id must not be stored before the settings have been read successfully, or a
        // failed load would leave a new file behind.
        EXPECT_FALSE(stdfs::exists(folder.node_id()));
    }
}

TEST(LoadAppConfig, OnlyAMissingFileIsANewFolder)
{
    Folder folder;
    // A directory in place of `config.toml` gives a read error other than NotFound. Treating it as
    // a new account would mean trying to write fresh settings over something that exists.
    stdfs::create_directories(folder.config());
    auto config = load_app_config(folder.paths);
    ASSERT_FALSE(config);
    EXPECT_FALSE(config.error().is(ErrorKind::NotFound));
    EXPECT_TRUE(stdfs::is_directory(folder.config()));
    EXPECT_FALSE(stdfs::exists(folder.node_id()));

    Folder missing_folder;
    missing_folder.paths.account_dir = missing_folder.dir.path() / "no-such-folder";
    EXPECT_FALSE(load_app_config(missing_folder.paths)) << "a new file that cannot be saved fails the load";
}

TEST(LoadAppConfig, WhatTheRecordDoesNotKnowIsGoneAfterTheNextSave)
{
    Folder folder;
    put(folder.node_id(), "n");
    // The text has no `defaults_fixed` mark, so the load corrects the media section and saves.
    // That save is what drops the unknown keys; no separate save call is needed.
    put(folder.config(),
        "mystery = 1\n[node]\nid = \"n\"\nname = \"Desk\"\nextra = true\n[unknown.section]\nx = 1\n"
        "[providers.b]\nkind = \"ollama\"\nbase_url = \"u\"\nlocality = \"local\"\n"
        "[providers.a]\nkind = \"anthropic\"\nbase_url = \"v\"\nlocality = \"cloud\"\nsecret = "
        "\"a_api_key\"\n");
    auto config = must_load(folder);
    EXPECT_FALSE(config.server);
    // A missing section stays unset in the record, and `server_config` supplies the defaults to
    // its callers.
    EXPECT_EQ(server_config(config), ServerConfig {});

    auto text = get(folder.config());
    EXPECT_EQ(text.find("mystery"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    EXPECT_EQ(text.find("[server]"), std::string::npos) << "no server section is written for none";
    // Providers are written in name order: `b` comes first in the input, but `a` comes first after
    // the save.
    EXPECT_LT(text.find("[providers.a]"), text.find("[providers.b]"));
}

TEST(SaveAppConfig, WritesTheWholeRecordOwnerOnly)
{
    Folder folder;
    auto config = new_account_settings("n", "Desk");
    config.default_model = "anthropic/claude";
    config.compact_at = 95;
    config.training_python = "/usr/bin/python3";
    ASSERT_TRUE(save_app_config(config, folder.paths));
    auto text = get(folder.config());
    // The plain keys have to come before the first table header, because in TOML a key below
    // `[node]` would belong to that table.
    EXPECT_TRUE(text.starts_with("runners = []\ntraining_python = \"/usr/bin/python3\"\ntriggers = []\n"
                                 "default_model = \"anthropic/claude\"\ncompact_at = 95\n\n[node]\n"))
        << text;
    EXPECT_EQ(stdfs::status(folder.config()).permissions() & stdfs::perms::all,
        stdfs::perms::owner_read | stdfs::perms::owner_write);

    // This is 9223372036854775808, one more than the largest signed 64-bit integer, so it cannot
    // be written as a TOML integer in that range. The save has to fail before it touches the file.
    config.media.timeout_secs = std::uint64_t {1} << 63;
    auto too_large = save_app_config(config, folder.paths);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(get(folder.config()), text) << "a record that cannot be written leaves the file";
}

TEST(DefaultNodeName, HostNameElseThisComputer)
{
    TempDir dir;
    auto file = dir.path() / "hostname";
    struct Case {
        char const* name;
        std::optional<std::string> variable;
        std::optional<std::string> file_text;
        char const* node_name;
    };
    // A variable that is set decides alone, even when empty; the file counts only when the
    // variable is unset. File text is trimmed but the variable is not, so `  desk ` keeps its
    // spaces. An empty result or exactly `localhost` gives `This computer`, and the comparison
    // minds upper and lower case.
    Case const cases[] = {
        {"the variable as it is", std::string("  desk "), std::string("other"), "  desk "},
        {"localhost", std::string("localhost"), std::nullopt, "This computer"},
        {"localhost in other letters", std::string("LocalHost"), std::nullopt, "LocalHost"},
        {"set but empty: the file is not read", std::string(""), std::string("from-file"), "This computer"},
        {"the file, trimmed", std::nullopt, std::string(" from-file\n"), "from-file"},
        {"the file holding localhost", std::nullopt, std::string("localhost\n"), "This computer"},
        {"neither", std::nullopt, std::nullopt, "This computer"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so the file of the previous case must go first. Removing a
        // file that does not exist is no error.
        stdfs::remove(file);
        if (c.file_text)
            put(file, *c.file_text);
        EXPECT_EQ(default_node_name(c.variable, file), c.node_name);
    }
}

} // namespace
} // namespace qlm::config
