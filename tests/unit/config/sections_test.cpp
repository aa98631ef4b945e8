// The sections of config.toml: what they read as, how they are written, and how they fail.

#include "core/config/app_config.hpp"

#include "core/toml/toml.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qlm::config {
namespace {

// Put in front of the test bodies because the documents here need a node. It is an inline table on
// one line ending in a newline, so a body may start with top-level keys as well as with a header.
// Had it been written as a [node] header, a body such as "compact_at = 300" would land inside
// node.
constexpr char NODE[] = "node = { id = \"n\", name = \"Desk\" }\n";

// Reads the body behind NODE. A failed read is recorded without stopping the test, since gtest's
// ASSERT macros cannot be used in a function that returns a value. The caller then goes on with a
// default AppConfig, so look at the first failure before the ones that follow it.
AppConfig must_read(std::string const& body)
{
    auto config = toml::decode_document<AppConfig>(std::string(NODE) + body);
    EXPECT_TRUE(config) << (config ? "" : config.error().full_text());
    return config ? *config : AppConfig {};
}

// The writing counterpart of must_read: a failed write is recorded and gives empty text, so the
// comparisons after it fail too.
std::string must_write(AppConfig const& config)
{
    auto text = app_config_to_toml(config);
    EXPECT_TRUE(text) << (text ? "" : text.error().full_text());
    return text ? *text : std::string();
}

// The lines of the section with this header, up to the next header.
std::string section(std::string const& text, std::string const& header)
{
    // The newlines on both sides make this match a whole line, so "[phone]" is not found inside
    // "[[phone.rules]]" or "[account.local_backup]" for "[account]". A header on the very first
    // line of the text would not be found. When a header is repeated, the first one wins.
    auto start = text.find("\n" + header + "\n");
    // Returning a readable text lets the caller's EXPECT_EQ show which header was absent, and
    // keeps npos out of the arithmetic below.
    if (start == std::string::npos)
        return "(no " + header + ")";
    // Steps over the newline that was part of the search, so the result begins at the bracket.
    start += 1;
    // The writer puts a blank line between sections, so the first one ends this section. Nested
    // tables with a header of their own are therefore not part of the result.
    auto end = text.find("\n\n", start);
    // Keeps the newline of the last line but not the blank line. For "\n[speech]\n\n[phone]" start
    // is 1 and end is 9, so 9 characters are taken: "[speech]\n". The last section of the text has
    // no blank line after it and runs to the end.
    return text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// The same node values as in NODE, for tests that build the config in code instead of reading it.
AppConfig base()
{
    AppConfig config;
    config.node = NodeConfig {"n", "Desk"};
    return config;
}

// Each case fills a config, writes it, reads the text back and writes it once more. The values are
// picked to sit at limits or to differ from the reader's defaults, because a key that the writer
// dropped by mistake would go unnoticed if its value were the default.
TEST(Sections, EverySectionRoundTrips)
{
    // fill changes a fresh base config, so a case states only what it is about.
    struct Case {
        char const* name;
        std::function<void(AppConfig&)> fill;
    };
    Case const cases[] = {
        {"nothing set", [](AppConfig&) {}},
        {"node and server",
            [](AppConfig& c) {
                // An empty id and name are valid values for the reader, which checks that the keys
                // are there and not what they hold.
                c.node = NodeConfig {"", ""};
                // Setting the optional server is what makes its section appear. Port 0 must come
                // back as 0 and not as the default 7788.
                c.server = ServerConfig {"::1", 0, true};
            }},
        {"plain keys",
            [](AppConfig& c) {
                c.training_python = "";
                c.default_model = "anthropic/claude-sonnet-4-5";
                // The largest value that fits the u8 behind this key; the failure cases below show
                // 300 being refused.
                c.compact_at = 255;
            }},
        {"sync and peers",
            [](AppConfig& c) {
                // Both peers carry the id "p1". Peers are a list and not a keyed table, so
                // duplicates and their order survive.
                c.sync = SyncConfig {false, "https://relay.example/", 5,
                    {PeerConfig {"p1", "", {}}, PeerConfig {"p1", "Twin", {"[::1]:7788", "10.0.0.2:7788"}}}};
            }},
        {"speech",
            [](AppConfig& c) {
                c.speech.stt_kind = "engine";
                // Speech writes only the keys that are set, so a key set to empty text has to be
                // told apart from one that was never set.
                c.speech.stt_url = "";
                c.speech.tts_secret = "secret:tts_api_key";
                c.speech.on_node = "n2";
            }},
        {"phone and rules",
            [](AppConfig& c) {
                c.phone.enabled = true;
                c.phone.provider = "telnyx";
                c.phone.api_secret = "";
                c.phone.numbers = {"+15550001", "+15550002"};
                c.phone.agent = "ada";
                // Weight 0 must be written out, because a rule without the key reads as weight 1.
                // The second rule has the largest u32, 4294967295. Its day 8 shows that days are
                // held only to the u8 range and not to the days of a week.
                c.phone.rules = {PhoneRule {"ada", "", "", "", "", {}, {}, {}, "", 0},
                    PhoneRule {"bob", "night", "calls", "22:00-06:00", "Europe/Berlin", {1, 7, 8}, {"+49"},
                        {"+15550001"}, "g", 4294967295u}};
                c.phone.outbound_agents = {"ada"};
                c.phone.voice = "male";
                c.phone.transcription_engine = "Google";
                c.phone.auto_reply_sms = true;
                c.phone.instructions = "Be brief.";
            }},
        {"media",
            [](AppConfig& c) {
                c.media.comfy_url = "http://127.0.0.1:8188";
                c.media.images_secret = "secret:images_api_key";
                // Zero must survive as itself; a missing key would read as 1200.
                c.media.timeout_secs = 0;
                c.media.hearing_model = "large-v3";
                // 1.1f has no exact binary form, so this also checks that the written digits lead
                // back to the same float.
                c.media.custom = {CustomMedia {"maker/model", "image", "Model", "", 1.1f, 0.0f, true},
                    CustomMedia {"m/v", "video", "V", "mit", 3.0f, 2.5f, false}};
                c.media.on = {{"video", "n2"}, {"image", ""}};
                c.media.share = false;
                c.media.defaults_fixed = true;
                // The ids are given out of byte order and one of them is not a media kind. Cloud
                // entries are keyed by free text, and the reader does not check the id.
                c.media.cloud = {{"video", CloudMedia {"fal", "", "", "secret:media_cloud_video_key"}},
                    {"other", CloudMedia {"compatible", "https://x", "m", "plain-key"}}};
            }},
        {"runners",
            [](AppConfig& c) {
                // The first runner leaves its optional members at nullopt and the second sets
                // them, so both the omitted and the written form of each are covered.
                c.runners
                    = {RunnerConfig {"r1", "", "/bin/true", {}, std::nullopt, {}, false, std::nullopt, ""},
                        RunnerConfig {"r2", "Two", "prog", {"--a", "b"}, "~/work",
                            {{"B", "2"}, {"A", "secret:x"}}, true, "http://127.0.0.1:9/health", "notes"}};
            }},
        {"account",
            [](AppConfig& c) {
                // Empty text here must not turn into the default service URL when read back. That
                // default is only for a missing key.
                c.account.service_url = "";
                c.account.name = "";
                c.account.email = "e@x";
                c.account.account_id = "acc";
                c.account.share_chats = true;
                c.account.wrapped_key = "wk";
                c.account.last_backup = "2025-01-01T00:00:00Z";
                // Both zeros differ from the defaults of 1440 minutes and 5 kept backups, so they
                // prove that the two keys are written.
                c.account.local_backup = LocalBackup {true, "~/backups", 0, {"chats", "agents"}, 0, "t", "e"};
            }},
        {"tools and office",
            [](AppConfig& c) {
                // The same root twice stays twice: the list is neither sorted nor reduced to
                // distinct entries.
                c.tools.roots = {"/home/a", "/home/a"};
                c.office = OfficeConfig {"http://office/", true};
            }},
        {"mcp",
            [](AppConfig& c) {
                McpServerConfig http;
                http.kind = McpKind::http;
                http.url = "https://mcp";
                http.auth = "secret:mcp_x_token";
                // A stdio server that also has a URL. Reader and writer keep whatever is set and
                // do not drop keys that belong to the other kind.
                McpServerConfig stdio {"Files", McpKind::stdio, "npx", {"-y", "pkg"}, {{"KEY", "secret:k"}},
                    "https://also", std::nullopt, false, "notes"};
                // The id "files server" contains a space, which TOML allows only in a quoted key,
                // so the header must be quoted for the text to parse again.
                c.mcp = {{"x", http}, {"files server", stdio}};
            }},
        {"triggers",
            [](AppConfig& c) {
                TriggerConfig cron {"t1", std::nullopt, TriggerKind::cron, "ada", std::nullopt, std::nullopt,
                    true, "0 7 * * 1-5", std::nullopt, std::nullopt, std::nullopt, "Good morning {{now}}", "",
                    false};
                // Shares its id with the cron trigger and fills members that other kinds use, such
                // as a schedule. Neither uniqueness nor a fit between kind and keys is enforced at
                // this level.
                TriggerConfig hook {"t1", "Hook", TriggerKind::webhook, "bob", "p", "a/b", false, "* * * * *",
                    "/tmp", "secret:hook_t1_token", "work", "{{body}}", "d", true};
                c.triggers = {cron, hook};
            }},
        {"mail and calendars",
            [](AppConfig& c) {
                // The first member is nullopt here and empty text in the account below. The two
                // are different values and must stay so across writing and reading.
                EmailAccount work {std::nullopt, "a@x", "imap.x", 993, "smtp.x", 465, "a",
                    "secret:email_work_password", "password", true, ""};
                EmailAccount home {"", "b@y", "i", 0, "s", 587, "b", "pw", "Google", false, "B"};
                // Inserted out of byte order on purpose. The text comes out as Home, alpha, work,
                // and the config read from it must still equal this one.
                c.email = {{"work", work}, {"Home", home}, {"alpha", work}};
                c.calendars = {{"b", CalendarAccount {}},
                    {"a",
                        CalendarAccount {
                            "Cal", "google", "u", "us", "secret:calendar_a_password", "c", false}}};
            }},
        {"providers",
            [](AppConfig& c) {
                // A repeated model name is kept, as with the other lists.
                ProviderConfig anthropic {ProviderKind::anthropic, "https://api.anthropic.com/",
                    Locality::cloud, "a_api_key", {"m1", "m1"}, "Mine", "anthropic", "ws", false};
                ProviderConfig compat {ProviderKind::openai_compat, "", Locality::local, std::nullopt, {},
                    std::nullopt, std::nullopt, std::nullopt, true};
                // One id is a prefix of another and one is empty. An empty key is legal in TOML
                // only when quoted, so this covers quoting at its edge.
                c.providers = {{"ab", anthropic}, {"a", compat}, {"", compat}};
            }},
    };
    for (auto const& c : cases) {
        // Adds the case name to any failure below, as the checks themselves are the same for each
        // case.
        SCOPED_TRACE(c.name);
        // Built anew on each turn, so nothing that one case sets leaks into the next.
        AppConfig config = base();
        c.fill(config);
        auto text = must_write(config);
        auto back = toml::decode_document<AppConfig>(text);
        // Must be an ASSERT because the next lines dereference back. It ends the whole test, so
        // the cases after a failing one do not run.
        ASSERT_TRUE(back) << back.error().full_text() << "\n" << text;
        EXPECT_EQ(*back, config) << text;
        // Writing has to be stable: the text of the config read back must match byte for byte,
        // which also catches differences in order or layout that comparing configs cannot show.
        EXPECT_EQ(must_write(*back), text);
    }
}

// Covers a section that is absent altogether. This is not the same as a section that is present
// but empty, which the next test covers; for phone the two give different results.
TEST(Sections, MissingSectionsTakeTheirDefaultsAndAreWrittenOut)
{
    auto config = must_read("");
    EXPECT_EQ(config.sync, SyncConfig {});
    EXPECT_TRUE(config.sync.enabled);
    EXPECT_EQ(config.sync.interval_secs, 30u);
    EXPECT_EQ(config.speech, SpeechConfig {});
    // An absent phone section gives an empty provider, while "[phone]" with nothing in it gives
    // "telnyx".
    EXPECT_EQ(config.phone.provider, "") << "no phone section is the empty section";
    EXPECT_FALSE(config.phone.auto_reply_sms);
    EXPECT_EQ(config.media.timeout_secs, 1200u);
    EXPECT_TRUE(config.media.share);
    EXPECT_EQ(config.account.service_url, DEFAULT_ACCOUNT_SERVICE_URL);
    EXPECT_EQ(config.account.local_backup.every_minutes, 1440u);
    EXPECT_EQ(config.account.local_backup.keep, 5u);
    EXPECT_EQ(config.office.address, "http://localhost:8080");
    // Server stays unset when absent, so that it is not written out. Code that needs the effective
    // values asks server_config, which fills in the defaults without changing the config.
    EXPECT_FALSE(config.server);
    EXPECT_EQ(server_config(config), (ServerConfig {"0.0.0.0", 7788, false}));
    EXPECT_FALSE(config.compact_at);

    auto text = must_write(config);
    EXPECT_EQ(section(text, "[sync]"), "[sync]\nenabled = true\ninterval_secs = 30\npeers = []\n");
    // Only the header remains, since none of its keys is set and unset keys are left out.
    EXPECT_EQ(section(text, "[speech]"), "[speech]\n");
    // The empty texts and false values must be written here. Once the header exists, a reader
    // fills missing keys from the key defaults, so dropping provider = "" would turn it into
    // "telnyx" on the next read.
    EXPECT_EQ(section(text, "[phone]"),
        "[phone]\nenabled = false\nprovider = \"\"\nnumbers = []\nrules = []\noutbound_agents = []\nvoice = "
        "\"\"\n"
        "transcription_engine = \"\"\nauto_reply_sms = false\n");
    EXPECT_EQ(section(text, "[tools]"), "[tools]\nroots = []\n");
    EXPECT_EQ(section(text, "[providers]"), "[providers]\n");
    EXPECT_EQ(section(text, "[mcp]"), "[mcp]\n");
    EXPECT_EQ(section(text, "[email]"), "[email]\n");
    EXPECT_EQ(section(text, "[calendars]"), "[calendars]\n");
    EXPECT_EQ(section(text, "[office]"), "[office]\naddress = \"http://localhost:8080\"\nenabled = false\n");
    // The one section checked here that gets no header when unset.
    EXPECT_EQ(text.find("[server]"), std::string::npos);
}

// Once a section is present, each missing key takes its own default, even if the absent section as
// a whole would have read differently.
TEST(Sections, PresentSectionsTakeTheDefaultsOfTheirKeys)
{
    // Each section gives at most one key, so nearly all that is checked below comes from defaults.
    auto config = must_read("[phone]\n[account]\naccount_id = \"acc\"\n[account.local_backup]\nenabled = "
                            "true\n[server]\nport = 8000\n"
                            "[office]\nenabled = true\n[[phone.rules]]\nagent = \"ada\"\n");
    EXPECT_EQ(config.phone.provider, "telnyx");
    EXPECT_EQ(config.phone.voice, "female");
    EXPECT_EQ(config.phone.transcription_engine, "Telnyx");
    EXPECT_TRUE(config.phone.auto_reply_sms);
    ASSERT_EQ(config.phone.rules.size(), 1u);
    // The trailing 1 is the default weight; the lists and other texts default to empty.
    EXPECT_EQ(config.phone.rules[0], (PhoneRule {"ada", "", "", "", "", {}, {}, {}, "", 1}));
    EXPECT_EQ(config.account.account_id, "acc");
    EXPECT_EQ(config.account.service_url, DEFAULT_ACCOUNT_SERVICE_URL);
    EXPECT_EQ(config.account.local_backup,
        (LocalBackup {true, std::nullopt, 1440, {}, 5, std::nullopt, std::nullopt}));
    EXPECT_EQ(config.server, (ServerConfig {"0.0.0.0", 8000, false}));
    EXPECT_EQ(config.office, (OfficeConfig {"http://localhost:8080", true}));

    auto text = must_write(config);
    EXPECT_EQ(section(text, "[server]"), "[server]\nbind = \"0.0.0.0\"\nport = 8000\nrequire_auth = false\n");
    // The unset name and email are left out, while the false flags are written. The nested local
    // backup is not seen here because it has its own header after a blank line.
    EXPECT_EQ(section(text, "[account]"),
        "[account]\nservice_url = \"https://account.tarnwick.com/account/\"\naccount_id = "
        "\"acc\"\nshare_chats = "
        "false\nreport_errors = false\npending = false\nskipped = false\nbackup = false\n");
    EXPECT_EQ(section(text, "[account.local_backup]"),
        "[account.local_backup]\nenabled = true\nevery_minutes = 1440\ninclude = []\nkeep = 5\n");
    // A list of tables that has entries is written as [[phone.rules]] blocks; an empty one is
    // written inline as rules = [] in the [phone] section, as in the test above.
    EXPECT_EQ(section(text, "[[phone.rules]]"),
        "[[phone.rules]]\nagent = \"ada\"\nlabel = \"\"\nkind = \"\"\nhours = \"\"\ntz = \"\"\ndays = []\n"
        "caller_prefixes = []\nour_numbers = []\ngroup = \"\"\nweight = 1\n");
}

// Starts from the smallest entries that the reader accepts and checks the full text that comes
// out: defaults are filled in, optional members that are unset are omitted.
TEST(Sections, EntriesWithOnlyTheirRequiredKeysAreWrittenWithTheRest)
{
    // Besides the required keys this holds an unknown key and two enums in table form, { watch =
    // {} } and { local = {} }. Both forms are read, but the writer uses the plain text form.
    auto config = must_read(
        "[[runners]]\nid = \"r\"\ncommand = \"c\"\nunknown = 1\n"
        "[mcp.m]\nkind = \"http\"\n"
        "[[triggers]]\nid = \"t\"\nkind = { watch = {} }\nagent = \"ada\"\nprompt = \"p\"\n"
        "[email.work]\naddress = \"a\"\nimap_host = \"i\"\nsmtp_host = \"s\"\nuser = \"u\"\npassword = "
        "\"secret:p\"\n"
        "[calendars.c]\n"
        "[providers.p]\nkind = \"ollama\"\nbase_url = \"http://127.0.0.1:11434\"\nlocality = { local = {} }\n"
        "[media.cloud.image]\nservice = \"fal\"\n");
    auto text = must_write(config);
    EXPECT_EQ(section(text, "[[runners]]"),
        "[[runners]]\nid = \"r\"\nname = \"\"\ncommand = \"c\"\nargs = []\nautostart = false\ndescription = "
        "\"\"\n");
    // Looked for in the whole text because section() stops at the blank line before it. An empty
    // env still gets its header, followed directly by the next blank line.
    EXPECT_NE(text.find("description = \"\"\n\n[runners.env]\n\n"), std::string::npos) << text;
    EXPECT_EQ(section(text, "[mcp.m]"),
        "[mcp.m]\nkind = \"http\"\nargs = []\nenabled = true\ndescription = \"\"\n");
    EXPECT_NE(text.find("description = \"\"\n\n[mcp.m.env]\n\n"), std::string::npos) << text;
    EXPECT_EQ(section(text, "[[triggers]]"),
        "[[triggers]]\nid = \"t\"\nkind = \"watch\"\nagent = \"ada\"\nenabled = true\nprompt = \"p\"\n"
        "description = \"\"\nvia_rendezvous = false\n");
    // The ports 993 and 465, the auth "password" and enabled = true come from defaults. The label
    // has none and is left out.
    EXPECT_EQ(section(text, "[email.work]"),
        "[email.work]\naddress = \"a\"\nimap_host = \"i\"\nimap_port = 993\nsmtp_host = \"s\"\nsmtp_port = "
        "465\n"
        "user = \"u\"\npassword = \"secret:p\"\nauth = \"password\"\nenabled = true\ndisplay_name = \"\"\n");
    EXPECT_EQ(section(text, "[calendars.c]"),
        "[calendars.c]\nkind = \"caldav\"\nurl = \"\"\nuser = \"\"\npassword = \"\"\ncalendar = "
        "\"\"\nenabled = true\n");
    EXPECT_EQ(section(text, "[providers.p]"),
        "[providers.p]\nkind = \"ollama\"\nbase_url = \"http://127.0.0.1:11434\"\nlocality = "
        "\"local\"\nmodels = []\n"
        "enabled = true\n");
    EXPECT_EQ(section(text, "[media.cloud.image]"),
        "[media.cloud.image]\nservice = \"fal\"\nurl = \"\"\nmodel = \"\"\nsecret = \"\"\n");
    // An unknown key is not an error, but it is not kept either: reading and writing a file drops
    // it.
    EXPECT_EQ(text.find("unknown"), std::string::npos);
}

// Ids are compared by byte value, not alphabetically without case: "H" is 0x48 and "a" is 0x61, so
// Home comes before alpha. A shorter id comes before a longer one that it begins, as "a" before
// "ab".
TEST(Sections, KeyedTablesAreWrittenInByteOrderOfTheirIds)
{
    auto config
        = must_read("[email.work]\naddress = \"a\"\nimap_host = \"i\"\nsmtp_host = \"s\"\nuser = \"u\"\n"
                    "password = \"p\"\n[email.Home]\naddress = \"a\"\nimap_host = \"i\"\nsmtp_host = \"s\"\n"
                    "user = \"u\"\npassword = \"p\"\n[email.alpha]\naddress = \"a\"\nimap_host = \"i\"\n"
                    "smtp_host = \"s\"\nuser = \"u\"\npassword = \"p\"\n"
                    "[media.cloud.video]\nservice = \"fal\"\n[media.cloud.image]\nservice = \"openai\"\n"
                    "[providers.ab]\nkind = \"ollama\"\nbase_url = \"u\"\nlocality = \"local\"\n"
                    "[providers.a]\nkind = \"ollama\"\nbase_url = \"u\"\nlocality = \"local\"\n");
    auto text = must_write(config);
    EXPECT_LT(text.find("[email.Home]"), text.find("[email.alpha]"));
    EXPECT_LT(text.find("[email.alpha]"), text.find("[email.work]"));
    EXPECT_LT(text.find("[media.cloud.image]"), text.find("[media.cloud.video]"));
    // The closing bracket is part of the search, so "[providers.a]" cannot match the header of
    // "ab".
    EXPECT_LT(text.find("[providers.a]"), text.find("[providers.ab]"));
    EXPECT_EQ(text.find("\n[media.cloud]\n"), std::string::npos) << "a table of only sections has no header";
}

// A section or entry may also be an array whose elements are taken by position, in the order in
// which the members are declared. That makes the order of members part of the file format: moving
// one changes what such an array means.
TEST(Sections, ArrayFormsOfTheSections)
{
    // All of these are top-level keys, so no header may come before them. The trigger has 12
    // elements, the fewest that work, because its last required member, prompt, is the twelfth.
    // The runner needs 3 to reach its command.
    auto config = must_read(
        "account = [\"https://acc/\"]\nsync = [false]\nspeech = [\"deepgram\", \"x\"]\n"
        "office = []\ntools = [[\"/a\"]]\nmedia = []\nphone = []\nserver = []\n"
        "runners = [[\"r\", \"\", \"c\"]]\ntriggers = [[\"t\", \"L\", \"mail\", \"ada\", \"p\", \"m\","
        " true, \"s\", \"x\", \"tok\", \"acc\", \"go\"]]\n"
        "providers.o = [\"ollama\", \"http://127.0.0.1:11434\", \"local\"]\n"
        "mcp.m = [\"Label\", \"stdio\", \"prog\"]\ncalendars.c = []\n");
    EXPECT_EQ(config.account.service_url, "https://acc/");
    EXPECT_EQ(config.account.local_backup, LocalBackup {});
    EXPECT_FALSE(config.sync.enabled);
    EXPECT_EQ(config.sync.interval_secs, 30u);
    EXPECT_EQ(config.speech.stt_kind, "deepgram");
    EXPECT_EQ(config.speech.stt_url, "x");
    // The array had two elements, so the third member stays unset instead of failing.
    EXPECT_FALSE(config.speech.stt_model);
    EXPECT_EQ(config.office, OfficeConfig {});
    EXPECT_EQ(config.tools.roots, (std::vector<std::string> {"/a"}));
    EXPECT_EQ(config.media, MediaConfig {});
    EXPECT_EQ(config.phone.provider, "telnyx") << "the array form takes the defaults of the keys";
    // An empty array counts as present: the server is now set to its defaults, where leaving out
    // the key keeps it unset.
    EXPECT_EQ(config.server, ServerConfig {});
    ASSERT_EQ(config.runners.size(), 1u);
    EXPECT_EQ(config.runners[0].command, "c");
    ASSERT_EQ(config.triggers.size(), 1u);
    EXPECT_EQ(config.triggers[0].kind, TriggerKind::mail);
    EXPECT_EQ(config.triggers[0].prompt, "go");
    // This and the next member lie beyond the end of the array and take their defaults.
    EXPECT_EQ(config.triggers[0].description, "");
    EXPECT_FALSE(config.triggers[0].via_rendezvous);
    // Three positions fill kind, URL and locality. The rest are optional or have defaults, and
    // enabled defaults to true.
    EXPECT_EQ(config.providers["o"],
        (ProviderConfig {ProviderKind::ollama, "http://127.0.0.1:11434", Locality::local, std::nullopt, {},
            std::nullopt, std::nullopt, std::nullopt, true}));
    EXPECT_EQ(config.mcp["m"].label, "Label");
    EXPECT_EQ(config.mcp["m"].command, "prog");
    EXPECT_TRUE(config.mcp["m"].enabled);
    EXPECT_EQ(config.calendars["c"], CalendarAccount {});
}

// Pins the exact message and key path of each failure, so rewording an error or changing the order
// in which members are checked breaks this test.
TEST(Sections, FailuresNameTheKeyAndTheProblem)
{
    // body follows NODE in the document, message is compared in full, and keys is the dotted path
    // to the value at fault.
    struct Case {
        char const* name;
        std::string body;
        char const* message;
        char const* keys;
    };
    // A wrong type gives "invalid type", a number out of range "invalid value". Missing fields are
    // reported at the enclosing table, and list entries without an index. "Invalid length" names
    // the position of the first required element that is missing, not the array's size: a trigger
    // of five elements has no prompt at position 11, so it reports 11, and a runner holding only
    // an id reports 2, because the name at position 1 has a default.
    Case const cases[] = {
        {"server port as text", "server.port = \"7788\"\n", "invalid type: string \"7788\", expected u16",
            "server.port"},
        {"server port too large", "server.port = 65536\n", "invalid value: integer `65536`, expected u16",
            "server.port"},
        {"require_auth as text", "server.require_auth = \"true\"\n",
            "invalid type: string \"true\", expected a boolean", "server.require_auth"},
        {"server as text", "server = \"x\"\n", "invalid type: string \"x\", expected struct ServerConfig",
            "server"},
        {"compact_at too large", "compact_at = 300\n", "invalid value: integer `300`, expected u8",
            "compact_at"},
        {"every_minutes negative", "account.local_backup.every_minutes = -1\n",
            "invalid value: integer `-1`, expected u32", "account.local_backup.every_minutes"},
        {"every_minutes too large", "account.local_backup.every_minutes = 4294967296\n",
            "invalid value: integer `4294967296`, expected u32", "account.local_backup.every_minutes"},
        {"keep as text", "account.local_backup.keep = \"5\"\n", "invalid type: string \"5\", expected u32",
            "account.local_backup.keep"},
        {"share_chats as text", "account.share_chats = \"yes\"\n",
            "invalid type: string \"yes\", expected a boolean", "account.share_chats"},
        {"interval negative", "sync.interval_secs = -1\n", "invalid value: integer `-1`, expected u64",
            "sync.interval_secs"},
        {"peer without id", "[[sync.peers]]\nname = \"x\"\n", "missing field `id`", "sync.peers"},
        {"peer as an empty array", "sync.peers = [[]]\n",
            "invalid length 0, expected struct PeerConfig with 3 elements", "sync.peers"},
        {"provider without locality", "[providers.p]\nkind = \"ollama\"\nbase_url = \"u\"\n",
            "missing field `locality`", "providers.p"},
        {"provider kind openai",
            "providers.p = { kind = \"openai\", base_url = \"u\", locality = \"local\" }\n",
            "unknown variant `openai`, expected one of `anthropic`, `openai_compat`, `ollama`",
            "providers.p.kind"},
        {"provider kind in capitals",
            "providers.p = { kind = \"Ollama\", base_url = \"u\", locality = \"local\" }\n",
            "unknown variant `Ollama`, expected one of `anthropic`, `openai_compat`, `ollama`",
            "providers.p.kind"},
        {"provider locality of two",
            "providers.p = { kind = \"ollama\", base_url = \"u\", locality = { cloud = {}, local = {} } }\n",
            "wanted exactly 1 element, more than 1 element", "providers.p.locality"},
        {"provider array too short", "providers.p = [\"ollama\", \"u\"]\n",
            "invalid length 2, expected struct ProviderConfig with 9 elements", "providers.p"},
        {"provider as text", "providers.p = \"x\"\n",
            "invalid type: string \"x\", expected struct ProviderConfig", "providers.p"},
        {"provider as a date", "providers.p = 2024-01-01\n", "missing field `kind`", "providers.p"},
        {"mcp without kind", "[mcp.m]\ncommand = \"x\"\n", "missing field `kind`", "mcp.m"},
        {"mcp kind sse", "mcp.m.kind = \"sse\"\n", "unknown variant `sse`, expected `stdio` or `http`",
            "mcp.m.kind"},
        {"mcp env number", "mcp.m = { kind = \"stdio\", env = { N = 1 } }\n",
            "invalid type: integer `1`, expected a string", "mcp.m.env.N"},
        {"mcp array of a label", "mcp.m = [\"Label\"]\n",
            "invalid length 1, expected struct McpServerConfig with 9 elements", "mcp.m"},
        {"runner without command", "[[runners]]\nid = \"r\"\n", "missing field `command`", "runners"},
        {"runner without id", "[[runners]]\ncommand = \"c\"\n", "missing field `id`", "runners"},
        {"runner array of an id", "runners = [[\"r\"]]\n",
            "invalid length 2, expected struct RunnerConfig with 9 elements", "runners"},
        {"runner empty array", "runners = [[]]\n",
            "invalid length 0, expected struct RunnerConfig with 9 elements", "runners"},
        {"runner env boolean", "[[runners]]\nid = \"r\"\ncommand = \"c\"\nenv.X = true\n",
            "invalid type: boolean `true`, expected a string", "runners.env.X"},
        {"runners as a table", "runners = {}\n", "invalid type: map, expected a sequence", "runners"},
        {"roots entry a number", "tools.roots = [1]\n", "invalid type: integer `1`, expected a string",
            "tools.roots"},
        {"tools as text", "tools = \"x\"\n", "invalid type: string \"x\", expected struct ToolsConfig",
            "tools"},
        {"timeout negative", "media.timeout_secs = -5\n", "invalid value: integer `-5`, expected u64",
            "media.timeout_secs"},
        {"timeout a float", "media.timeout_secs = 12.5\n",
            "invalid type: floating point `12.5`, expected u64", "media.timeout_secs"},
        {"cloud without service", "[media.cloud.image]\nurl = \"u\"\n", "missing field `service`",
            "media.cloud.image"},
        {"cloud empty array", "media.cloud.image = []\n",
            "invalid length 0, expected struct CloudMedia with 4 elements", "media.cloud.image"},
        {"custom without label", "[[media.custom]]\nrepo = \"r\"\nkind = \"image\"\n",
            "missing field `label`", "media.custom"},
        {"custom array too short", "media.custom = [[\"r\", \"image\"]]\n",
            "invalid length 2, expected struct CustomMedia with 7 elements", "media.custom"},
        {"size as text", "[[media.custom]]\nrepo = \"r\"\nkind = \"k\"\nlabel = \"l\"\nsize_gb = \"3\"\n",
            "invalid type: string \"3\", expected f32", "media.custom.size_gb"},
        {"voice a number", "speech.tts_voice = 3\n", "invalid type: integer `3`, expected a string",
            "speech.tts_voice"},
        {"rule without agent", "[[phone.rules]]\nlabel = \"x\"\n", "missing field `agent`", "phone.rules"},
        {"rule empty array", "phone.rules = [[]]\n",
            "invalid length 0, expected struct PhoneRule with 10 elements", "phone.rules"},
        {"weight negative", "[[phone.rules]]\nagent = \"a\"\nweight = -1\n",
            "invalid value: integer `-1`, expected u32", "phone.rules.weight"},
        {"weight too large", "[[phone.rules]]\nagent = \"a\"\nweight = 4294967296\n",
            "invalid value: integer `4294967296`, expected u32", "phone.rules.weight"},
        {"day too large", "[[phone.rules]]\nagent = \"a\"\ndays = [256]\n",
            "invalid value: integer `256`, expected u8", "phone.rules.days"},
        {"mail without user and password",
            "[email.w]\naddress = \"a\"\nimap_host = \"i\"\nsmtp_host = \"s\"\n", "missing field `user`",
            "email.w"},
        {"mail port too large",
            "email.w = { address = \"a\", imap_host = \"i\", smtp_host = \"s\", user = \"u\", "
            "password = \"p\", imap_port = 70000 }\n",
            "invalid value: integer `70000`, expected u16", "email.w.imap_port"},
        {"mail empty array", "email.w = []\n",
            "invalid length 1, expected struct EmailAccount with 11 elements", "email.w"},
        {"calendar url a number", "[calendars.home]\nurl = 5\n",
            "invalid type: integer `5`, expected a string", "calendars.home.url"},
        {"calendar as text", "calendars.home = \"x\"\n",
            "invalid type: string \"x\", expected struct CalendarAccount", "calendars.home"},
        {"calendars as a list", "calendars = []\n", "invalid type: sequence, expected a map", "calendars"},
        {"trigger without prompt", "[[triggers]]\nid = \"t\"\nkind = \"cron\"\nagent = \"a\"\n",
            "missing field `prompt`", "triggers"},
        {"trigger kind in capitals",
            "[[triggers]]\nid = \"t\"\nkind = \"Cron\"\nagent = \"a\"\nprompt = \"p\"\n",
            "unknown variant `Cron`, expected one of `cron`, `watch`, `webhook`, `mail`", "triggers.kind"},
        {"trigger kind a number", "[[triggers]]\nid = \"t\"\nkind = 5\nagent = \"a\"\nprompt = \"p\"\n",
            "invalid type: integer `5`, expected enum TriggerKind", "triggers.kind"},
        {"trigger of eleven elements",
            "triggers = [[\"t\", \"l\", \"cron\", \"a\", \"p\", \"m\", true, \"s\", \"x\", \"k\", "
            "\"acc\"]]\n",
            "invalid length 11, expected struct TriggerConfig with 14 elements", "triggers"},
        {"trigger of five elements", "triggers = [[\"t\", \"l\", \"cron\", \"a\", \"p\"]]\n",
            "invalid length 11, expected struct TriggerConfig with 14 elements", "triggers"},
        {"trigger of one element", "triggers = [[\"t\"]]\n",
            "invalid length 2, expected struct TriggerConfig with 14 elements", "triggers"},
        {"trigger as text", "triggers = [\"t\"]\n",
            "invalid type: string \"t\", expected struct TriggerConfig", "triggers"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing is a step of its own, so a typo in a body shows up as a syntax failure and is
        // not mistaken for the refusal under test.
        auto root = toml::parse(std::string(NODE) + c.body);
        ASSERT_TRUE(root) << root.error().full_text();
        auto config = app_config_from_toml(*root);
        // Stops here if the config was accepted, since error() below is only meaningful on a
        // failure.
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().message, c.message);
        EXPECT_EQ(config.error().key_path(), c.keys);
    }

    // Node cases need their own documents, because NODE already defines the key and TOML forbids
    // defining it twice.
    auto node = toml::parse("node = [\"x\"]\n");
    ASSERT_TRUE(node);
    auto short_node = app_config_from_toml(*node);
    ASSERT_FALSE(short_node);
    EXPECT_EQ(short_node.error().message, "invalid length 1, expected struct NodeConfig with 2 elements");
    // With both elements present the array form is accepted, so the failure above is due to the
    // length alone.
    auto two = toml::parse("node = [\"x\", \"y\"]\n");
    ASSERT_TRUE(two);
    auto array_node = app_config_from_toml(*two);
    ASSERT_TRUE(array_node);
    EXPECT_EQ(array_node->node, (NodeConfig {"x", "y"}));
}

// Calls each section's reader directly on a single value, without a whole document around it.
// Messages are the same as through the full config.
TEST(Sections, SectionReadersTakeTheirOwnValue)
{
    // A TOML document cannot be a bare value, so the text is put under the key v and taken out
    // again. The value is returned as a copy because root ends with the lambda.
    auto value = [](std::string const& text) {
        auto root = toml::parse("v = " + text + "\n");
        EXPECT_TRUE(root);
        return root ? *root->find("v") : toml::Value();
    };
    EXPECT_EQ(*node_config_from_toml(value("{ id = \"a\", name = \"b\" }")), (NodeConfig {"a", "b"}));
    EXPECT_EQ(node_config_from_toml(value("[\"a\"]")).error().message,
        "invalid length 1, expected struct NodeConfig with 2 elements");
    EXPECT_EQ(node_config_from_toml(value("5")).error().message,
        "invalid type: integer `5`, expected struct NodeConfig");
    EXPECT_EQ(*server_config_from_toml(value("[]")), ServerConfig {});
    EXPECT_EQ(*peer_config_from_toml(value("[\"p\"]")), (PeerConfig {"p", "", {}}));
    // Eight elements for seven members: what lies beyond the last member is ignored, while too few
    // required ones is an error.
    EXPECT_EQ(*local_backup_from_toml(value("[true, \"f\", 1, [], 2, \"r\", \"e\", \"beyond\"]")),
        (LocalBackup {true, "f", 1, {}, 2, "r", "e"}));
    EXPECT_EQ(account_config_from_toml(value("[\"u\"]"))->service_url, "u");
    EXPECT_EQ(*office_config_from_toml(value("[\"http://o\"]")), (OfficeConfig {"http://o", false}));
    EXPECT_EQ(*tools_config_from_toml(value("[]")), ToolsConfig {});
    EXPECT_EQ(*speech_config_from_toml(value("[]")), SpeechConfig {});
    EXPECT_EQ(*media_config_from_toml(value("{}")), MediaConfig {});
    EXPECT_EQ(*cloud_media_from_toml(value("[\"fal\"]")), (CloudMedia {"fal", "", "", ""}));
    // A whole number is accepted where a float is expected, so 3 reads as 3.0f. The text "3" is
    // refused, as the failure cases show.
    EXPECT_EQ(
        custom_media_from_toml(value("{ repo = \"r\", kind = \"k\", label = \"l\", size_gb = 3 }"))->size_gb,
        3.0f);
    // The reader itself applies the key defaults. The empty voice of an absent phone section comes
    // from never calling it with a value.
    EXPECT_EQ(phone_config_from_toml(value("{}"))->voice, "female");
    EXPECT_EQ(*phone_rule_from_toml(value("[\"a\"]")), (PhoneRule {"a", "", "", "", "", {}, {}, {}, "", 1}));
    // Reports length 1 for an empty array because position 0, the label, is optional and address
    // at position 1 is the first that is required.
    EXPECT_EQ(email_account_from_toml(value("[]")).error().message,
        "invalid length 1, expected struct EmailAccount with 11 elements");
    EXPECT_EQ(*calendar_account_from_toml(value("[]")), CalendarAccount {});
    EXPECT_EQ(trigger_config_from_toml(value("true")).error().message,
        "invalid type: boolean `true`, expected struct TriggerConfig");
    EXPECT_EQ(runner_config_from_toml(value("[]")).error().message,
        "invalid length 0, expected struct RunnerConfig with 9 elements");
    EXPECT_EQ(provider_config_from_toml(
                  value("{ kind = \"anthropic\", base_url = \"u\", locality = { cloud = {} } }"))
                  ->locality,
        Locality::cloud);
    // The table form of an enum takes an empty array as its content as well as an empty table.
    EXPECT_EQ(mcp_server_config_from_toml(value("{ kind = { http = [] } }"))->kind, McpKind::http);
    EXPECT_TRUE(sync_config_from_toml(value("[]")));
}

// A float is widened to double before it is printed, so the digits are those of the nearest float
// and not the short "1.1". The check pins this form, since printing it differently would change
// the text of files for equal configs.
TEST(Sections, SingleFloatsAreWrittenWidened)
{
    AppConfig config = base();
    config.media.custom = {CustomMedia {"r", "image", "l", "", 1.1f, 6.9f, false}};
    auto text = must_write(config);
    EXPECT_NE(text.find("size_gb = 1.100000023841858\npart_gb = 6.900000095367432\n"), std::string::npos)
        << text;
    auto back = toml::decode_document<AppConfig>(text);
    ASSERT_TRUE(back);
    // Narrowing the long decimal back to float gives exactly the value that was written, so plain
    // equality is right here.
    EXPECT_EQ(back->media.custom[0].size_gb, 1.1f);
}

// Compares whole JSON texts, so the order of keys counts. An unset secret is written as null,
// while an unset label and the other two unset members are left out.
TEST(Sections, ProviderJsonFormsKeepTheDeclaredOrder)
{
    ProviderConfig provider {ProviderKind::ollama, "http://127.0.0.1:11434", Locality::local, std::nullopt,
        {}, std::nullopt, std::nullopt, std::nullopt, true};
    EXPECT_EQ(provider_config_to_json(provider),
        R"({"kind":"ollama","base_url":"http://127.0.0.1:11434","locality":"local","secret":null,"models":[],"enabled":true})");
    // Once set, the label shows up at its declared place between models and enabled, not at the
    // end.
    provider.label = "L";
    EXPECT_EQ(provider_config_to_json(provider),
        R"({"kind":"ollama","base_url":"http://127.0.0.1:11434","locality":"local","secret":null,"models":[],"label":"L","enabled":true})");
    // The JSON reader also takes an enum as an object with one key and null as its content.
    EXPECT_EQ(*provider_kind_from_json("{\"openai_compat\": null}"), ProviderKind::openai_compat);
    // "openai" is not a short form of openai_compat; only the full name is known.
    EXPECT_FALSE(provider_kind_from_json("\"openai\""));
}

} // namespace
} // namespace qlm::config
