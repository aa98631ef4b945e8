/*
 * Pins what the model is told about the built-in tools and how their calls are read. Names, order,
 * descriptions and JSON schemas are compared with literal text, so a change of wording there needs
 * a change here as well. The later tests cover the receiving side: the helpers that take arguments
 * out of loosely typed JSON, and the errors run_builtin returns for names it does not know. Mail
 * accounts are the one part of the context the tests vary, because they alter both the group list
 * and some descriptions.
 */
#include "core/builtins/builtins.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qlm::builtins {
namespace {

// The map is ordered by account name, and the descriptions list accounts in that order whatever
// order a test writes them in.
BuiltinContext context_with_mail(std::map<std::string, config::EmailAccount> accounts)
{
    BuiltinContext context;
    context.email = std::move(accounts);
    return context;
}

config::EmailAccount account(std::string address, bool enabled)
{
    config::EmailAccount out;
    out.address = std::move(address);
    out.enabled = enabled;
    return out;
}

std::vector<std::string> names(std::vector<ToolDef> const& defs)
{
    std::vector<std::string> out;
    for (auto const& def : defs)
        out.push_back(def.name);
    return out;
}

// Returns a copy because callers pass the temporary result of `catalogue`, and a reference into it
// would outlive the list. A missing name is recorded as a failure and yields an empty definition,
// so the remaining cases still run.
ToolDef find(std::vector<ToolDef> const& defs, std::string_view name)
{
    for (auto const& def : defs)
        if (def.name == name)
            return def;
    ADD_FAILURE() << "no " << name;
    return {};
}

// For each group the loop checks that the listed tools are present and that every offered name
// carries the group's prefix; a tool missing from the table does not fail it. Exact order and
// completeness are checked for `files` alone, at the end. The prefix also keeps equal tool names
// apart, such as `screenshot` in `desktop` and `browser`.
TEST(Catalogue, GroupsHoldTheirToolsInOrder)
{
    auto context = context_with_mail({});
    struct Case {
        std::string group;
        std::vector<std::string> tools;
    } cases[] = {
        {"files",
            {"read_file", "write_file", "append_file", "edit_document", "delete_file", "list_dir", "search",
                "move_file"}},
        {"desktop",
            {"screenshot", "click", "move_mouse", "drag", "scroll", "type_text", "key", "list_windows",
                "focus_window"}},
        {"memory", {"remember", "remember_team", "search_chats", "read_chat"}},
        {"time", {"now", "calendar_events", "calendar_add"}},
        {"browser", {"read_page", "fetch", "screenshot"}},
        {"email", {"list", "read", "send"}},
        {"shell", {"run"}},
        {"ssh", {"run"}},
        // Offered by the turn or with a skill, not with a catalogue group.
        {"media", {}},
        {"phone", {}},
        {"skills", {}},
        {"Files", {}},
        {"", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.group);
        auto const offered = names(catalogue(&context, c.group));
        for (auto const& tool : c.tools)
            EXPECT_NE(std::ranges::find(offered, "builtin__" + c.group + "__" + tool), offered.end()) << tool;
        for (auto const& name : offered)
            EXPECT_TRUE(name.starts_with("builtin__" + c.group + "__")) << name;
        // An empty list in the table means that the group offers nothing at all. The loops above
        // would pass without checking anything in that case. `Files` is among these rows, so group
        // names are matched with case.
        if (c.tools.empty()) {
            EXPECT_TRUE(offered.empty());
        }
    }
    EXPECT_EQ(names(catalogue(&context, "files")),
        (std::vector<std::string> {"builtin__files__read_file", "builtin__files__write_file",
            "builtin__files__append_file", "builtin__files__edit_document", "builtin__files__delete_file",
            "builtin__files__list_dir", "builtin__files__search", "builtin__files__move_file"}));
}

// Schemas are compared as text, not as structures. Object keys come out in alphabetical order
// while `required` keeps its own: for email send the properties run account, body, cc, subject,
// to, but the required list is account, to, subject, body. A tool without arguments still writes
// an empty `required`.
TEST(Catalogue, SchemasAreWrittenExactly)
{
    auto context = context_with_mail({});
    struct Case {
        std::string group;
        std::string name;
        std::string schema;
    } cases[] = {
        {"files", "builtin__files__search",
            R"({"properties":{"max_results":{"type":"integer"},"path":{"type":"string"},"pattern":{"type":"string"}},"required":["path","pattern"],"type":"object"})"},
        {"time", "builtin__time__now", R"({"properties":{},"required":[],"type":"object"})"},
        {"desktop", "builtin__desktop__list_windows", R"({"properties":{},"required":[],"type":"object"})"},
        {"time", "builtin__time__calendar_add",
            R"({"properties":{"calendar":{"type":"string"},"description":{"type":"string"},"end":{"type":"string"},"location":{"type":"string"},"start":{"type":"string"},"title":{"type":"string"}},"required":["title","start"],"type":"object"})"},
        {"time", "builtin__time__calendar_events",
            R"({"properties":{"calendar":{"description":"A calendar's name, or empty for all","type":"string"},"from":{"description":"2026-11-21 or 2026-11-21 09:00","type":"string"},"to":{"type":"string"}},"required":["from","to"],"type":"object"})"},
        {"email", "builtin__email__list",
            R"({"properties":{"account":{"type":"string"},"folder":{"default":"INBOX","type":"string"},"limit":{"default":20,"type":"integer"},"unseen_only":{"default":false,"type":"boolean"}},"required":["account"],"type":"object"})"},
        {"email", "builtin__email__send",
            R"({"properties":{"account":{"type":"string"},"body":{"type":"string"},"cc":{"type":"string"},"subject":{"type":"string"},"to":{"type":"string"}},"required":["account","to","subject","body"],"type":"object"})"},
        {"desktop", "builtin__desktop__scroll",
            R"({"properties":{"amount":{"description":"wheel steps, default 3","type":"integer"},"direction":{"enum":["up","down","left","right"],"type":"string"},"x":{"type":"number"},"y":{"type":"number"}},"required":["x","y","direction"],"type":"object"})"},
        {"desktop", "builtin__desktop__click",
            R"({"properties":{"button":{"enum":["left","right","middle"],"type":"string"},"double":{"description":"double-click","type":"boolean"},"x":{"type":"number"},"y":{"type":"number"}},"required":["x","y"],"type":"object"})"},
        {"browser", "builtin__browser__screenshot",
            R"({"properties":{"height":{"default":900,"type":"integer"},"session_id":{"description":"leave empty","type":"string"},"url":{"type":"string"},"width":{"default":1280,"type":"integer"}},"required":["url"],"type":"object"})"},
        {"shell", "builtin__shell__run",
            R"({"properties":{"command":{"type":"string"},"cwd":{"type":"string"}},"required":["command"],"type":"object"})"},
        {"ssh", "builtin__ssh__run",
            R"({"properties":{"command":{"type":"string"},"host":{"type":"string"}},"required":["host","command"],"type":"object"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::to_string(find(catalogue(&context, c.group), c.name).input_schema), c.schema);
    }
    // The skill loader has a function of its own, since the `skills` group is empty in the
    // catalogue.
    auto skills = skills_load_tool();
    EXPECT_EQ(skills.name, "builtin__skills__load");
    EXPECT_EQ(
        skills.description, "Load the full instructions of a skill by name. Do this before using the skill.");
    EXPECT_EQ(json::to_string(skills.input_schema),
        R"({"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"})");
}

TEST(Catalogue, MailAccountsInDescriptionsAndGroups)
{
    // The one account here is disabled, which must have the same effect as having no account.
    auto none = context_with_mail({{"old", account("old@x", false)}});
    auto some = context_with_mail(
        {{"work", account("w@x", true)}, {"home", account("h@x", true)}, {"old", account("o@x", false)}});
    // `email` drops out of the group list when no account is enabled; with one enabled it stands
    // between `phone` and `shell`. The other groups do not depend on mail.
    EXPECT_EQ(tool_groups(&none),
        (std::vector<std::string> {
            "files", "media", "desktop", "time", "browser", "phone", "shell", "ssh", "memory"}));
    EXPECT_EQ(tool_groups(&some),
        (std::vector<std::string> {
            "files", "media", "desktop", "time", "browser", "phone", "email", "shell", "ssh", "memory"}));
    // Asking for the `email` catalogue directly still gives the tools, even though the group is
    // not in the list above. The account part of the description is then empty, which leaves
    // `Accounts: .`.
    EXPECT_EQ(find(catalogue(&none, "email"), "builtin__email__list").description,
        "List recent messages in a mailbox folder (newest first). Accounts: .");
    // `home` comes before `work` because of the map's order, and the disabled `old` is left out.
    EXPECT_EQ(find(catalogue(&some, "email"), "builtin__email__send").description,
        "Send a plain-text email from an account. Accounts: home (h@x), work (w@x).");
    EXPECT_EQ(find(catalogue(&some, "email"), "builtin__email__read").description,
        "Read one message by uid (as returned by list). Marks it read unless mark_seen is false.");
}

// Arguments come from a model and may have the wrong type, so a bad value turns into a fallback
// and not an error. How far a value is converted differs by helper: arg_number reads numbers out
// of strings, while arg_whole does not.
TEST(Arguments, AreReadLeniently)
{
    auto input = json::parse(
        R"({"s":"x","n":5,"neg":-5,"frac":2.5,"str":"300","zero":0,"num":" 12.5 ","letters":"abc","t":true,"qf":"false","f":false})")
                     .value();
    EXPECT_EQ(arg_text(input, "s"), "x");
    // A number is not turned into text: 5 gives an empty string, the same result as input that is
    // not an object.
    EXPECT_EQ(arg_text(input, "n"), "");
    EXPECT_EQ(arg_text(json::Array {}, "s"), "");
    EXPECT_EQ(arg_whole(input, "n", 20000), 5u);
    // Negative, fractional, string, missing and boolean values all give the caller's fallback.
    // Zero is a valid whole number and must not be mistaken for a missing one, as the check after
    // this loop shows.
    for (auto key : {"neg", "frac", "str", "missing", "t"})
        EXPECT_EQ(arg_whole(input, key, 20000), 20000u) << key;
    EXPECT_EQ(arg_whole(input, "zero", 20000), 0u);
    EXPECT_EQ(arg_whole(json::Value("x"), "n", 7), 7u);
    // Spaces around the digits are ignored, so " 12.5 " gives 12.5. Text without a number and
    // booleans give 0, which a caller cannot tell from a real 0.
    EXPECT_EQ(arg_number(input, "num"), 12.5);
    EXPECT_EQ(arg_number(input, "letters"), 0);
    EXPECT_EQ(arg_number(input, "t"), 0);
    EXPECT_EQ(arg_number(input, "neg"), -5);
    EXPECT_EQ(arg_number(input, "frac"), 2.5);
    // The string "false" is not a boolean, so the fallback of true wins. A real false overrides
    // the same fallback.
    EXPECT_TRUE(arg_bool(input, "qf", true));
    EXPECT_FALSE(arg_bool(input, "f", true));
    EXPECT_TRUE(arg_bool(input, "t", false));
}

// Names must match exactly: a capital letter or a trailing space makes a tool unknown. `media` and
// `phone` appear in the group list, yet their tools are not run from here. The last row is the
// contrast: email send is known, so its error comes from the mail tool, which finds no account for
// the missing argument.
TEST(Executor, UnknownAndLaterTools)
{
    BuiltinContext context = context_with_mail({});
    agents::AgentEntry agent;
    struct Case {
        std::string group;
        std::string tool;
        std::string error;
    } cases[] = {
        {"files", "Read_file", "unknown built-in tool files/Read_file"},
        {"media", "image", "unknown built-in tool media/image"},
        {"phone", "call", "unknown built-in tool phone/call"},
        {"", "read_file", "unknown built-in tool /read_file"},
        {"a", "b__c", "unknown built-in tool a/b__c"},
        {"shell", "Run", "unknown built-in tool shell/Run"},
        {"browser", "fetch ", "unknown built-in tool browser/fetch "},
        {"desktop", "Click", "unknown built-in tool desktop/Click"},
        {"time", "Now", "unknown built-in tool time/Now"},
        {"email", "send", "no enabled email account ''; accounts: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.group + "/" + c.tool);
        auto result = run_builtin(&context, agent, c.group, c.tool, json::Object {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
    }
}

} // namespace
} // namespace qlm::builtins
