// The routes of what an account keeps through the running node: chat files, skills (also made from
// a chat), projects, deleting an agent, the bin, team import and the interface wordings. Each is a
// table of requests and the answers the node must give, on a temporary data folder.

#include "core/json/json.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/route_suite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace library_routes_test {

namespace {

using namespace qlm;
using test_support::Exchange;
using test_support::get;
using test_support::put;
// A function pointer with a short name, so the tables can write error("...") for the body expected
// with a refusal.
constexpr auto error = &test_support::error_body;

// Builds a whole streamed model answer: one event carrying the full text as
// choices[0].delta.content, then the [DONE] event that ends the stream. The blank line after each
// event is what closes it.
std::string sse_reply(std::string const& text)
{
    return "data: "
        + json::to_string(json::Object {
            {"choices", json::Array {json::Object {{"delta", json::Object {{"content", text}}}}}}})
        + "\n\ndata: [DONE]\n\n";
}

// Every test begins with the agents maya, who has no tools listed, and ada, who has all of them
// through "*". The node is not started here, so a test can first add or remove files on disk.
class LibraryRoutes : public test_support::RouteSuite {
protected:
    void SetUp() override
    {
        put(account() / "agents" / "maya" / "agent.toml", "name = \"Maya\"\n");
        put(account() / "agents" / "ada" / "agent.toml", "name = \"Ada\"\ntools = [\"*\"]\n");
    }

    // Points the node at the local fake provider, which makes its single model available as
    // fake/m. The extra text lands after the provider's table, so it must open a table of its own
    // or its keys would count as the provider's.
    void start(std::string const& extra = {})
    {
        start_node("[media]\ndefaults_fixed = true\n[providers.fake]\nkind = \"openai_compat\"\nbase_url = \""
            + m_provider.url("/v1") + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n" + extra);
    }

    // The project field is left out entirely when no project is given. The id is copied into a
    // string of its own because the parsed answer does not outlive the call.
    std::string new_chat(std::string const& agent, std::string const& project = {})
    {
        json::Object body {{"agent", agent}, {"model", "fake/m"}};
        if (!project.empty())
            body.insert_or_assign("project", project);
        return std::string(value("POST", "/api/sessions", json::to_string(body))["id"].string());
    }

    // gtest builds a new fixture for each test, so replies set on the provider and requests it
    // recorded do not carry over to another test.
    fakes::FakeHttpServer m_provider;
};

// The name goes into the header exactly as given, percent escapes included. The content type stays
// the same generic one, so a type such as text/plain in an answer must come from the file name.
http::Headers named(std::string name)
{
    http::Headers headers;
    headers.add("x-filename", std::move(name));
    headers.add("content-type", "application/octet-stream");
    return headers;
}

TEST_F(LibraryRoutes, ChatFilesAreSavedUnderCleanNamesAndServedInASandbox)
{
    start();
    auto const id = new_chat("maya");
    auto const files = "/api/sessions/" + id + "/files";
    // The doubled braces are how fmt writes literal ones. Bodies are compared as text, so field
    // order counts.
    auto const info = [](std::string const& name, std::size_t size, std::string const& mime) {
        return fmt::format(R"({{"name":"{}","size":{},"mime":"{}"}})", name, size, mime);
    };
    // Names are decoded first and cleaned after: ..%2F..%2Fsecret.txt becomes ../../secret.txt, of
    // which the last part is kept. A leading dot is dropped, and a blank, missing or non-ASCII
    // name falls back to file. The rows build on each other: the download of a%2Fsecret.txt finds
    // the "s" that an earlier row saved.
    run({
        {"decoded", "POST", files, "notes", 200, info("my notes.txt", 5, "text/plain"),
            named("my%20notes.txt")},
        {"no way out", "POST", files, "s", 200, info("secret.txt", 1, "text/plain"),
            named("..%2F..%2Fsecret.txt")},
        {"leading dots", "POST", files, "e", 200, info("env", 1, "application/octet-stream"), named(".env")},
        {"spaces only", "POST", files, "", 200, info("file", 0, "application/octet-stream"), named("%20%20")},
        {"no header", "POST", files, "x", 200, info("file", 1, "application/octet-stream"),
            http::Headers {{"content-type", "application/octet-stream"}}},
        {"a raw byte", "POST", files, "y", 200, info("file", 1, "application/octet-stream"),
            named("caf\xc3\xa9.txt")},
        {"half escapes stay", "POST", files, "z", 200, info("a%zz%2", 1, "application/octet-stream"),
            named("a%zz%2")},
        {"page", "POST", files, "<script>parent.hit=1</script>", 200, info("page.html", 29, "text/html"),
            named("page.html")},
        {"unknown chat", "POST", "/api/sessions/nope/files", "x", 400, error("no such session"),
            named("a.txt")},
        {"hostile id lists nothing", "GET", "/api/sessions/..%2F..%2Fconfig.toml/files", "", 200, "[]"},
        {"hostile id downloads nothing", "GET", "/api/sessions/..%2F..%2F/files/config.toml", "", 404, ""},
        {"a/b.txt looks for b.txt", "GET", files + "/a%2Fsecret.txt", "", 200, "s"},
        {"missing", "GET", files + "/none.txt", "", 404, ""},
    });
    auto const listed = value("GET", files);
    std::string names;
    for (auto const& entry : listed.array())
        names += std::string(entry["name"].string()) + ",";
    // Three uploads ended up as file, yet it is listed once, because a later upload takes the
    // place of an earlier one with the same name. The list comes back sorted.
    EXPECT_EQ(names, "a%zz%2,env,file,my notes.txt,page.html,secret.txt,");
    auto const page = call("GET", files + "/page.html");
    EXPECT_EQ(page.headers.get("content-type").value_or(""), "text/html");
    // An uploaded page can hold scripts, as this one does. The sandbox policy keeps a browser from
    // running them with the rights of the app's own pages.
    EXPECT_EQ(page.headers.get("content-security-policy").value_or(""), "sandbox");
    EXPECT_EQ(page.headers.get("x-content-type-options").value_or(""), "nosniff");

    // 50 * 1024 * 1024 = 52,428,800 bytes is the largest file accepted. One byte more is refused,
    // and the file saved before under that name keeps its size.
    std::string const largest(52'428'800, 'q');
    EXPECT_EQ(call("POST", files, largest, named("big.bin")).status, 200);
    EXPECT_EQ(std::filesystem::file_size(account() / "sessions" / id / "files" / "big.bin"), 52'428'800U);
    auto const over = call("POST", files, largest + "q", named("big.bin"));
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, error("file larger than 50 MB"));
    EXPECT_EQ(std::filesystem::file_size(account() / "sessions" / id / "files" / "big.bin"), 52'428'800U);
}

TEST_F(LibraryRoutes, SkillsAreSavedRenamedGrantedImportedAndComeBackFromTheBin)
{
    // Three kinds of folder for the import below: one with a name in its front matter, one without
    // front matter, which takes its folder's name, and one without a SKILL.md, which is passed
    // over.
    put(scratch() / "many" / "one" / "SKILL.md", "---\nname: One\ndescription: first\n---\nsteps\n");
    put(scratch() / "many" / "two" / "SKILL.md", "no front matter");
    put(scratch() / "many" / "none" / "notes.md", "x");
    start();
    // The presence of original is what turns a save into a rename. Without it, a name already in
    // use is refused.
    auto const save = [](std::string name, std::string original, json::Array agents) {
        json::Object body {
            {"name", name}, {"description", "Say \"when\""}, {"body", "  Do it.  "}, {"agents", agents}};
        if (!original.empty())
            body.insert_or_assign("original", original);
        return json::to_string(body);
    };
    // The ghost agent does not exist, and the save succeeds all the same. The body loses its outer
    // spaces and gains one closing line break.
    run({
        {"empty list", "GET", "/api/skills", "", 200, "[]"},
        {"blank name", "POST", "/api/skills", R"({"name":" ","description":" ","body":" "})", 400,
            error("Give the skill a name.")},
        {"no letters", "POST", "/api/skills", R"({"name":"!!!","description":"d","body":"b"})", 400,
            error("The name needs at least one letter or number.")},
        {"saved and granted", "POST", "/api/skills", save("Plan: weekly", "", {"maya", "ada", "ghost"}), 200,
            R"({"ok":true})"},
        {"taken name", "POST", "/api/skills", save("Plan: weekly", "", {}), 400,
            error("A skill named Plan: weekly already exists.")},
        {"read back", "GET", "/api/skills/Plan:%20weekly", "", 200,
            R"({"body":"Do it.\n","description":"Say \"when","name":"Plan: weekly"})"},
    });
    // The folder name is the cleaned form, plan-weekly, while the file keeps the name as typed.
    // That name needs quotes because a colon followed by a space would start a mapping in YAML.
    EXPECT_EQ(get(account() / "skills" / "plan-weekly" / "SKILL.md"),
        "---\nname: \"Plan: weekly\"\ndescription: Say \"when\"\n---\n\nDo it.\n");
    EXPECT_NE(
        get(account() / "agents" / "maya" / "agent.toml").find("skill:Plan: weekly"), std::string::npos);
    // Ada already has every tool through "*", so no separate grant is written for her.
    EXPECT_EQ(get(account() / "agents" / "ada" / "agent.toml").find("skill:"), std::string::npos);

    // This file is unknown to the skill routes. Finding it under monthly afterwards proves that a
    // rename moves the whole folder and does not write a new one.
    put(account() / "skills" / "plan-weekly" / "extra.txt", "kept");
    // The agent list sent is the complete one: an empty list takes the grant away from maya.
    run({{"renamed, grant moved off", "POST", "/api/skills", save("Monthly", "Plan: weekly", {}), 200,
        R"({"ok":true})"}});
    EXPECT_EQ(get(account() / "skills" / "monthly" / "extra.txt"), "kept");
    EXPECT_EQ(get(account() / "agents" / "maya" / "agent.toml").find("skill:"), std::string::npos);

    // The path may be a folder of skills or a single skill's folder. A clash is judged by folder
    // name, so the message says one and not One.
    run({
        {"import", "POST", "/api/skills/import",
            json::to_string(json::Object {{"path", (scratch() / "many").string()}}), 200,
            R"({"names":["One","two"],"ok":true})"},
        {"import again", "POST", "/api/skills/import",
            json::to_string(json::Object {{"path", (scratch() / "many" / "one").string()}}), 400,
            error("A skill folder named one is already here. Rename one of them first.")},
        {"not a folder", "POST", "/api/skills/import", R"({"path":"/nowhere"})", 400,
            error("That is not a folder.")},
        {"delete", "DELETE", "/api/skills/Monthly", "", 200,
            R"({"ok":true,"summary":"The skill \"Monthly\" was deleted."})"},
        {"gone", "DELETE", "/api/skills/Monthly", "", 400, error("There is no shared skill named Monthly.")},
    });
    auto const bin = value("GET", "/api/trash");
    ASSERT_EQ(bin.array().size(), 1U);
    // An item that has just been deleted has the full 30 days left.
    EXPECT_EQ(bin.array()[0]["days_left"].u64(), 30U);
    auto const item = std::string(bin.array()[0]["id"].string());
    // %2E%2E decodes to two dots and is refused as an id. A well-formed id that matches nothing is
    // answered with ok, so purging twice does no harm.
    run({
        {"restore", "POST", "/api/trash/" + item + "/restore", "", 200,
            R"({"message":"Monthly is back.","ok":true})"},
        {"bin empty", "GET", "/api/trash", "", 200, "[]"},
        {"purge dots", "POST", "/api/trash/%2E%2E/purge", "", 400, error("not a trash item")},
        {"purge nothing", "POST", "/api/trash/00000000-0000-4000-8000-000000000000/purge", "", 200,
            R"({"ok":true})"},
    });
    // Monthly, back from the bin, and the imported One and two.
    EXPECT_EQ(value("GET", "/api/skills").array().size(), 3U);
}

TEST_F(LibraryRoutes, ProjectsAreMadeChangedAndDeletedWithTheirChats)
{
    start();
    auto const projects = std::string("/api/agents/maya/projects");
    run({
        {"none yet", "GET", projects, "", 200, "[]"},
        {"no letters", "POST", projects, R"({"name":"!!!"})", 400, error("project name is empty")},
        {"unknown agent", "GET", "/api/agents/No%20One/projects", "", 400, error("no such agent: no-one")},
    });
    // The spaces and line break around the instructions are deliberate: they must come back byte
    // for byte.
    auto const made = value("POST", projects, R"({"name":"Taxes","instructions":"  keep receipts \n"})");
    EXPECT_EQ(made["slug"].string(), "taxes");
    EXPECT_EQ(made["file_count"].u64(), 0U);
    // A 3-byte file and a subfolder are placed directly on disk. The listing below must show the
    // file with its size and leave the folder out.
    put(account() / "agents" / "maya" / "projects" / "taxes" / "files" / "r.pdf", "123");
    std::filesystem::create_directories(
        account() / "agents" / "maya" / "projects" / "taxes" / "files" / "sub");
    // TAXES! cleans up to the slug taxes and so clashes with the first project. Reading works with
    // Taxes as well as taxes, and instructions may be sent as plain text instead of JSON.
    run({
        {"taken slug", "POST", projects, R"({"name":"TAXES!"})", 400,
            error("A project folder named taxes already exists.")},
        {"instructions kept byte for byte", "GET", projects + "/Taxes/instructions", "", 200,
            "  keep receipts \n"},
        {"no such project", "GET", projects + "/Other%20One", "", 400, error("no such project: Other One")},
        {"put resets", "PUT", projects + "/taxes", R"({"name":"Taxes"})", 200, "*"},
        {"text body", "POST", projects + "/taxes/instructions", "new text", 200, R"({"ok":true})",
            http::Headers {{"content-type", "text/plain"}}},
    });
    auto const one = value("GET", projects + "/taxes");
    EXPECT_EQ(json::to_string(one["files"]), R"([["r.pdf",3]])");
    EXPECT_EQ(one["project"]["spec"]["description"].string(), "");

    // Three chats cover the three ways a chat can be treated: a is not mentioned, b is marked to
    // keep and c is marked not to.
    auto const a = new_chat("maya", "taxes");
    auto const b = new_chat("maya", "taxes");
    auto const c = new_chat("maya", "taxes");
    // Being left out counts as not kept, so a and c are deleted and b moves to Maya's other chats.
    // The id elsewhere belongs to no chat of the project and does not change the counts.
    auto const deleted = value("POST", projects + "/taxes/delete",
        json::to_string(json::Object {{"keep", json::Object {{b, true}, {c, false}, {"elsewhere", true}}}}));
    EXPECT_EQ(deleted["summary"].string(),
        "The project Taxes and 2 chats were deleted; 1 chat moved to Maya's other chats.");
    EXPECT_FALSE(std::filesystem::exists(account() / "agents" / "maya" / "projects" / "taxes"));
    auto const kept = value("GET", "/api/sessions/" + b);
    EXPECT_TRUE(kept["project"].is_null()) << json::to_string(kept);
    auto const restored = value("POST", "/api/trash/" + std::string(deleted["id"].string()) + "/restore");
    // The project returns with the two chats deleted along with it; b had been moved away and is
    // not counted.
    EXPECT_EQ(restored["message"].string(), "Taxes is back, with 2 chats.");
    EXPECT_TRUE(
        std::filesystem::exists(account() / "agents" / "maya" / "projects" / "taxes" / "project.toml"));
    // Made only to be deleted with the project; its id is not read.
    (void)a;
}

TEST_F(LibraryRoutes, AnAgentIsDeletedByAPlanAndRestored)
{
    put(account() / "agents" / "maya" / "memory.md", "Likes tea.\n");
    start();
    // Both agents get a project with the slug garden, so that handing Maya's to Ada must run into
    // a taken name.
    ASSERT_EQ(value("POST", "/api/agents/maya/projects", R"({"name":"Garden"})")["slug"].string(), "garden");
    ASSERT_EQ(call("POST", "/api/agents/ada/projects", R"({"name":"Garden"})").status, 200);
    auto const in_project = new_chat("maya", "garden");
    auto const loose = new_chat("maya");
    auto const plan = value("GET", "/api/agents/maya/delete-plan");
    EXPECT_EQ(json::to_string(plan["projects"]), R"([{"chats":1,"name":"Garden","slug":"garden"}])");
    // The plan's own chat list holds the loose chat alone; the chat in the garden project is
    // counted under that project.
    EXPECT_EQ(plan["chats"].array().size(), 1U);
    EXPECT_EQ(json::to_string(plan["others"]), R"([{"name":"Ada","slug":"ada"}])");
    EXPECT_TRUE(plan["has_memory"].bool_value());
    // A chat cannot be handed to the very agent being deleted. The refusal leaves everything in
    // place, as the full counts of the next request show.
    run({{"own work", "POST", "/api/agents/maya/delete",
        json::to_string(json::Object {{"chats", json::Object {{loose, "maya"}}}}), 400,
        error("an agent cannot take its own work")}});
    // The project goes to Ada and takes its chat along. The loose chat is not mentioned, so it is
    // deleted with Maya.
    auto const deleted = value("POST", "/api/agents/maya/delete",
        json::to_string(json::Object {{"projects", json::Object {{"garden", "ada"}}}, {"memory_to", "ada"}}));
    EXPECT_EQ(deleted["summary"].string(),
        "Maya and 1 chat were deleted; 1 project and 1 chat moved to other agents.");
    // Ada's own garden stays where it is and the arriving project gets a numbered name.
    EXPECT_TRUE(std::filesystem::exists(account() / "agents" / "ada" / "projects" / "garden-2"));
    EXPECT_NE(get(account() / "agents" / "ada" / "memory.md").find("Likes tea."), std::string::npos);
    // The moved chat keeps its id and changes its agent.
    EXPECT_EQ(value("GET", "/api/sessions/" + in_project)["agent"].string(), "ada");
    auto const restored = value("POST", "/api/trash/" + std::string(deleted["id"].string()) + "/restore");
    EXPECT_EQ(restored["message"].string(), "Maya is back, with 1 chat.");
    EXPECT_EQ(value("GET", "/api/agents/maya")["slug"].string(), "maya");
    // A chat comes back under a new id: the old one has a tombstone that the other computers keep.
    EXPECT_EQ(value("GET", "/api/sessions?agent=maya").array().size(), 1U);
}

TEST_F(LibraryRoutes, ATeamIsImportedTwiceAndTheStarterWritten)
{
    // A team member is a folder named "name - role", so MAYA - Assistant gives the agent Maya. Its
    // Inbox folder is what the trigger maya-inbox is made from. Shared has no such dash and is
    // reported as skipped, with the reason.
    put(scratch() / "team" / "MAYA - Assistant" / "instructions.md", "Be Maya.");
    std::filesystem::create_directories(scratch() / "team" / "MAYA - Assistant" / "Inbox");
    put(scratch() / "team" / "MAYA - Assistant" / "Maya_Memories.md", "remembered");
    std::filesystem::create_directories(scratch() / "team" / "Shared");
    // The fixture has already made a maya. With that folder still there, the scan would say she
    // exists and the import would update her instead of creating her.
    std::filesystem::remove_all(account() / "agents" / "maya");
    start();
    auto const root = json::to_string(json::Object {{"root", (scratch() / "team").string()}});
    auto const scanned = value("POST", "/api/agents/import-team/scan", root);
    ASSERT_EQ(scanned.array().size(), 1U);
    EXPECT_EQ(scanned.array()[0]["name"].string(), "Maya");
    EXPECT_FALSE(scanned.array()[0]["exists"].bool_value());
    EXPECT_EQ(json::to_string(value("POST", "/api/agents/import-team/skipped", root)["skipped"]),
        R"([{"folder":"Shared","why":"its name has no \" - \" between a name and a role, so it counts as a shared folder"}])");
    auto const body
        = json::to_string(json::Object {{"root", (scratch() / "team").string()}, {"triggers", true}});
    auto const first = value("POST", "/api/agents/import-team", body);
    EXPECT_EQ(json::to_string(first["created"]), R"(["maya"])");
    EXPECT_EQ(json::to_string(first["triggers"]), R"(["maya-inbox"])");
    EXPECT_EQ(
        json::to_string(first["roots_added"]), json::to_string(json::Array {(scratch() / "team").string()}));
    // The second import must update the agent without touching a memory it has gathered since the
    // first.
    put(account() / "agents" / "maya" / "memory.md", "own memory");
    auto const second = value("POST", "/api/agents/import-team", body);
    EXPECT_EQ(json::to_string(second["updated"]), R"(["maya"])");
    EXPECT_EQ(json::to_string(second["triggers"]), "[]");
    EXPECT_EQ(get(account() / "agents" / "maya" / "memory.md"), "own memory");
    // A search from the front and one from the back meet at the same place when the name occurs
    // once, so the second import added no second trigger.
    EXPECT_EQ(get(account() / "config.toml").find("maya-inbox"),
        get(account() / "config.toml").rfind("maya-inbox"));

    std::filesystem::create_directories(scratch() / "place");
    auto const place = json::to_string(json::Object {{"root", (scratch() / "place").string()}});
    EXPECT_EQ(value("POST", "/api/agents/import-team/starter", place)["path"].string(),
        (scratch() / "place" / "My Team").string());
    // The exact size pins the text of the starter's note; a change to its wording means changing
    // this number as well.
    EXPECT_EQ(std::filesystem::file_size(scratch() / "place" / "My Team" / "READ ME FIRST.txt"), 925U);
    // A second starter in the same place is refused, so a folder the owner may have filled is not
    // written over.
    run({{"starter twice", "POST", "/api/agents/import-team/starter", place, 400,
        error("There is already a folder named My Team in " + (scratch() / "place").string()
            + ". Rename it or pick another place.")}});
}

TEST_F(LibraryRoutes, AChatBecomesASkillWrittenByItsOwnModel)
{
    // The chat turn and the writing of the skill both get this reply. Its code fence must be
    // stripped, and since it brings no front matter, the node has to add its own.
    m_provider.on("POST", "/v1/chat/completions").stream(200, {sse_reply("```markdown\nStep one.\n```")});
    start();
    auto const id = new_chat("maya");
    ASSERT_EQ(call("POST", "/api/sessions/" + id + "/send", R"({"text":"Report it"})").status, 200);
    auto const path = "/api/sessions/" + id + "/skill";
    run({
        {"no letters", "POST", path, R"({"name":"!?"})", 400, error("skill name is empty")},
        {"unknown chat", "POST", "/api/sessions/nope/skill", R"({"name":"x"})", 400, error("no such chat")},
    });
    auto const made = value("POST", path, R"({"name":"Weekly report!","notes":""})");
    EXPECT_EQ(made["name"].string(), "weekly-report");
    // The name is the cleaned one, the description names the agent, and the text after the front
    // matter is the model's reply without its fence.
    auto const text = std::string("---\nname: weekly-report\ndescription: Procedure distilled from a chat "
                                  "with Maya.\n---\n\nStep one.");
    EXPECT_EQ(made["text"].string(), text);
    EXPECT_EQ(get(account() / "agents" / "maya" / "skills" / "weekly-report" / "SKILL.md"), text);
    // The last request the provider received is the one that wrote the skill. It is searched as
    // raw JSON, where a line break appears as a backslash and an n, hence the doubled backslashes.
    auto const asked = m_provider.requests().back().body;
    EXPECT_NE(asked.find("Skill name: weekly-report\\nOwner's notes on what the skill should cover: "
                         "\\n\\nHere is the chat to distil:\\n\\n[USER] Report it"),
        std::string::npos)
        << asked;
    // "Weekly report" cleans up to the same name as "Weekly report!", so the skill is written
    // again. The agent's grant for it must still stand just once: both searches agree, and the
    // next check rules out that neither found anything.
    ASSERT_EQ(value("POST", path, R"({"name":"Weekly report"})")["name"].string(), "weekly-report");
    auto const spec = get(account() / "agents" / "maya" / "agent.toml");
    EXPECT_EQ(spec.find("skill:weekly-report"), spec.rfind("skill:weekly-report")) << spec;
    EXPECT_NE(spec.find("skill:weekly-report"), std::string::npos) << spec;
    // With shared set, the skill goes to the account's own folder instead of the agent's.
    value("POST", path, R"({"name":"Shared one","shared":true})");
    EXPECT_TRUE(std::filesystem::exists(account() / "skills" / "shared-one" / "SKILL.md"));

    put(account() / "config.toml", get(account() / "config.toml") + "");
    ASSERT_EQ(call("DELETE", "/api/sessions/" + id).status, 200);
}

// The steps depend on their order. The node is started again for each one, and content.json on
// disk carries what the step before left behind.
TEST_F(LibraryRoutes, InterfaceWordingsComeFromTheServiceTheCacheOrTheBuiltInAnswer)
{
    fakes::FakeAccountService service;
    auto const with_service = "[account]\nservice_url = \"" + service.base_url() + "\"\n";
    auto const builtin = std::string(R"({"items":{},"version":0})");
    start(with_service);
    EXPECT_EQ(call("GET", "/api/content").body, builtin) << "nobody signed in, nothing cached";

    // The token in the secrets file is what makes the account signed in, and it must be the one
    // the service is told to accept.
    put(account() / "secrets.toml", "account_token = \"tok\"\n");
    service.accept_token("tok");
    service.set_answer("content", 200, R"({"items":{"hello":"Hi"},"version":3})");
    start(with_service);
    EXPECT_EQ(call("GET", "/api/content").body, R"({"items":{"hello":"Hi"},"version":3})");
    // The answer is written to disk as it came, which the next steps rely on.
    EXPECT_EQ(get(account() / "content.json"), R"({"items":{"hello":"Hi"},"version":3})");

    // A successful status is not enough: items must be an object. Otherwise the cached wording is
    // served, just as when the service answers 503.
    service.set_answer("content", 200, R"({"items":"not an object"})");
    start(with_service);
    EXPECT_EQ(call("GET", "/api/content").body, R"({"items":{"hello":"Hi"},"version":3})");
    service.set_answer("content", 503, "down");
    start(with_service);
    EXPECT_EQ(call("GET", "/api/content").body, R"({"items":{"hello":"Hi"},"version":3})");
    // The service is still answering 503 here, so with the cache unreadable too, the built-in
    // answer is all that remains.
    put(account() / "content.json", "{broken");
    start(with_service);
    EXPECT_EQ(call("GET", "/api/content").body, builtin);
}

TEST_F(LibraryRoutes, TheBinCountsTheDaysAnItemHasLeft)
{
    // The time is read once, before the node starts, so each item is a little older than its row
    // says when the node counts.
    auto const now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                         .count();
    constexpr std::int64_t DAY = 86'400'000;
    // ago is in milliseconds and is negative for a deletion time in the future.
    struct Row {
        char const* id;
        std::int64_t ago;
        std::uint64_t days_left;
    };
    // Newest first; a clock ahead on the deleting computer gives more than 30 (whole days, cut towards
    // zero).
    std::vector<Row> const rows {
        {"00000000-0000-4000-8000-000000000004", -2 * DAY, 31},
        {"00000000-0000-4000-8000-000000000001", 29 * DAY + 23 * 3'600'000, 1},
        {"00000000-0000-4000-8000-000000000002", 30 * DAY, 0},
        {"00000000-0000-4000-8000-000000000003", 45 * DAY, 0},
    };
    for (auto const& row : rows) {
        put(account() / "trash" / row.id / "item.json",
            json::to_string(json::Object {{"id", row.id}, {"kind", "chat"}, {"name", "n"}, {"agent", "maya"},
                {"deleted_at", now - row.ago}, {"summary", "s"}, {"folders", json::Array {}},
                {"chats", json::Array {}}}));
    }
    // An item whose file cannot be read is left out of the list and does not make the request
    // fail.
    put(account() / "trash" / "00000000-0000-4000-8000-000000000009" / "item.json", "{broken");
    start();
    auto const bin = value("GET", "/api/trash");
    // The sizes must agree before the loop indexes both lists together; stopping here also prints
    // the whole answer.
    ASSERT_EQ(bin.array().size(), rows.size()) << json::to_string(bin);
    for (std::size_t n = 0; n < rows.size(); ++n) {
        SCOPED_TRACE(rows[n].id);
        // Comparing position by position checks the order too: the newest item has the highest id,
        // so the list is sorted by time of deletion and not by id.
        EXPECT_EQ(bin.array()[n]["id"].string(), rows[n].id);
        EXPECT_EQ(bin.array()[n]["days_left"].u64(), rows[n].days_left);
    }
}

} // namespace

} // namespace library_routes_test
