/*
 * Covers the path of another computer's model list: reading its reply, turning its entries into
 * ones that name the computer, storing them and listing all computers together. NodeModels is the
 * shared state: it holds the last list, the computers not reached and the time of storing, and it
 * reports whether a new list differs. The listing tests feed it through fake callbacks and count
 * the bumps that follow a change. JSON is compared as text, so the member order in the expected
 * strings matters.
 */
#include "core/models/nodes.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qlm::models {
namespace {

// Bad test input is reported but does not end the test; the caller goes on with an empty array.
json::Array array_of(char const* text)
{
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed && parsed->is_array()) << text;
    return parsed && parsed->is_array() ? parsed->array() : json::Array {};
}

std::string texts(std::vector<json::Value> const& list)
{
    json::Array array;
    for (auto const& entry : list)
        array.push_back(entry);
    return json::to_string(json::Value(std::move(array)));
}

TEST(NodeReply, ReasonsForEveryFailure)
{
    struct Case {
        char const* name;
        Result<NodeReply> reply;
        char const* reason;
    };
    // The reason follows the error's kind, not its text: "locked" with the Locked kind gives the
    // password hint, the same word without it is passed on as it is. A 401 is judged before its
    // body, and a 200 counts only with a JSON array.
    Case const cases[] = {
        {"time limit", std::unexpected(Error("no answer", ErrorKind::Timeout)),
            "Desk did not answer within 8 seconds. It may be off, asleep or offline."},
        {"locked", std::unexpected(Error("locked", ErrorKind::Locked)),
            "This device needs your password once to use Desk. Settings › Your devices."},
        {"the text alone is no lock", std::unexpected(Error("locked")), "locked"},
        {"call failed", std::unexpected(Error("not reached: no route")), "not reached: no route"},
        {"401 whatever the body", NodeReply {401, R"({"error":"bad key"})"},
            "Desk refused this device's key. Open Quillmere on Desk once so it can renew it."},
        {"500 with an error text", NodeReply {500, R"({"error":"disk full"})"},
            "Desk answered with an error (500): disk full"},
        {"500 with an empty error", NodeReply {500, R"({"error":""})"}, "Desk answered with an error (500)"},
        {"502 not JSON", NodeReply {502, "Bad gateway"}, "Desk answered with an error (502)"},
        {"200 with an object", NodeReply {200, R"({"models":[]})"},
            "Desk answered, but not with its model list."},
        {"200 not JSON", NodeReply {200, "<html>"}, "Desk answered, but not with its model list."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_node_reply("Desk", c.reply);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.reason);
    }
    auto listed = read_node_reply("Desk", NodeReply {200, R"([{"key":"local/a.gguf"}])"});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
}

TEST(NodeEntries, RenamedKeptAndDropped)
{
    OtherComputer const desk {.node_id = "desk", .name = "Desk", .phone = false};
    // Three entries survive: the local file, the openai model and the ollama one. Dropped are the
    // starter and "pc-" providers, entries whose key is empty, missing or a number, and the bare
    // string.
    auto const list = array_of(R"([
        {"key":"local/a.gguf","provider":"local","model":"a.gguf","locality":"local","size_bytes":5},
        {"key":"anthropic/claude","provider":"anthropic","model":"claude","locality":"cloud"},
        {"key":"openai/gpt","provider":"openai","model":"gpt","locality":"cloud","label":"GPT"},
        {"key":"ollama/claude","provider":"ollama","model":"claude","locality":"local"},
        {"key":"starter/s","provider":"starter","model":"s","locality":"cloud"},
        {"key":"pc-laptop/x","provider":"pc-laptop","model":"x","locality":"local"},
        {"key":"","provider":"local","model":"b","locality":"local"},
        {"provider":"local","model":"c","locality":"local"},
        {"key":7,"provider":"local","model":"d","locality":"local"},
        "not an object"
    ])");
    std::vector<json::Value> out;
    // The set names a model this computer already has. It removes the cloud entry "claude" from
    // anthropic but leaves the local one of the same name from ollama.
    add_node_entries(out, desk, list, {"claude"});
    // Each key is prefixed with "@" and the node id, so "local/a.gguf" becomes
    // "@desk/local/a.gguf"; size and label are carried over when present.
    EXPECT_EQ(texts(out),
        R"([{"key":"@desk/local/a.gguf","locality":"local","model":"a.gguf","node":"desk","node_name":"Desk",)"
        R"("provider":"local","size_bytes":5},)"
        R"({"key":"@desk/openai/gpt","label":"GPT","locality":"cloud","model":"gpt","node":"desk",)"
        R"("node_name":"Desk","provider":"openai"},)"
        R"({"key":"@desk/ollama/claude","locality":"local","model":"claude","node":"desk","node_name":"Desk",)"
        R"("provider":"ollama"}])");
}

TEST(NodeModelRecords, TheSignatureOfAModelList)
{
    auto const entries
        = array_of(R"([{"key":"@d/x/1","label":"One"},{"key":"@d/x/2"},{},)"
                   R"({"key":7,"label":null},{"label":"L"},"not an object",{"key":"a|b","label":"c"}])");
    // One "key|label" text per entry, in list order. A missing or non-string part counts as empty,
    // so even the bare string yields "|", and a bar inside a key is not escaped.
    EXPECT_EQ(model_list_signature(std::vector<json::Value>(entries.begin(), entries.end())),
        (std::vector<std::string> {"@d/x/1|One", "@d/x/2|", "|", "|", "|L", "|", "a|b|c"}));
    EXPECT_TRUE(model_list_signature({}).empty());
}

TEST(NodeModelRecords, ChangesCountByKeyLabelAndComputers)
{
    NodeModels records;
    auto const a = array_of(R"([{"key":"@d/x/1","label":"One"},{"key":"@d/x/2"}])");
    auto const reordered = array_of(R"([{"key":"@d/x/2"},{"key":"@d/x/1","label":"One"}])");
    auto const relabelled = array_of(R"([{"key":"@d/x/2"},{"key":"@d/x/1","label":"Uno"}])");
    auto list = [](json::Array const& array) { return std::vector<json::Value>(array.begin(), array.end()); };
    // The two maps differ in the reason alone, which separates a change of computers from a change
    // of wording.
    UnreachedMap const laptop_off {{"laptop", {"Laptop", "Laptop did not answer"}}};
    UnreachedMap const laptop_locked {{"laptop", {"Laptop", "locked"}}};

    EXPECT_TRUE(records.replace(list(a), {})) << "nothing stored before";
    EXPECT_FALSE(records.replace(list(reordered), {})) << "same entries in another order";
    EXPECT_TRUE(records.replace(list(relabelled), {})) << "a label changed";
    EXPECT_TRUE(records.replace(list(relabelled), laptop_off)) << "a computer went away";
    EXPECT_FALSE(records.replace(list(relabelled), laptop_locked)) << "only its reason changed";
    // The new reason is stored even though replace reported no change.
    EXPECT_EQ(records.unreached(), laptop_locked);
    EXPECT_TRUE(records.replace(list(relabelled), {})) << "it came back";
}

TEST(NodeModelRecords, FreshForSixtySecondsOrFifteenWithUnreachedComputers)
{
    using std::chrono::seconds;
    NodeModels records;
    // Every time below is computed from this one instant, so the test checks the limits without
    // sleeping.
    auto const start = NodeModels::Clock::now();
    // Nothing has been stored yet, so no age can make it fresh.
    EXPECT_FALSE(records.fresh_list(start));
    // Only the stored state matters here.
    (void)records.replace({json::Value("x")}, {}, start);
    EXPECT_TRUE(records.fresh_list(start + seconds(59)));
    EXPECT_FALSE(records.fresh_list(start + seconds(61)));
    EXPECT_TRUE(records.stored_list()) << "an old list is still kept";
    // A stamp in the future counts as fresh, so a lookup with a slightly earlier time does not
    // trigger a new listing.
    EXPECT_TRUE(records.fresh_list(start - seconds(5))) << "stamped ahead of the clock";

    // Only the stored state matters here.
    (void)records.replace({json::Value("x")}, {{"n", {"N", "away"}}}, start);
    EXPECT_TRUE(records.fresh_list(start + seconds(14)));
    EXPECT_FALSE(records.fresh_list(start + seconds(16)));

    records.clear_list();
    EXPECT_FALSE(records.stored_list());
    // Works as a claim: the second caller is turned away until end_refresh gives it back.
    EXPECT_TRUE(records.begin_refresh());
    EXPECT_FALSE(records.begin_refresh());
    records.end_refresh();
    EXPECT_TRUE(records.begin_refresh());
}

TEST(NodeListing, AsksEveryComputerButPhonesAndNotesWhoWasNotReached)
{
    NodeModels records;
    std::atomic<int> bumps = 0;
    std::vector<std::string> asked;
    // Guards the list of asked computers in case the calls overlap. Their order is then open,
    // which is why the list is sorted before it is compared.
    std::mutex asked_mutex;
    Computers computers {
        .list =
            [] {
                return std::optional<std::vector<OtherComputer>>(
                    {{"desk", "Desk", false}, {"phone", "Phone", true}, {"laptop", "Laptop", false}});
            },
        .call = [&](OtherComputer const& computer, std::string_view path,
                    std::chrono::milliseconds limit) -> Result<NodeReply> {
            EXPECT_EQ(path, "/api/models?own=1");
            EXPECT_EQ(limit, std::chrono::seconds(8));
            {
                std::lock_guard lock(asked_mutex);
                asked.push_back(computer.node_id);
            }
            // One computer fails while the other answers, so a single listing has to yield both
            // entries and an unreached record.
            if (computer.node_id == "laptop")
                return std::unexpected(Error("late", ErrorKind::Timeout));
            return NodeReply {200,
                R"([{"key":"anthropic/claude","provider":"anthropic","model":"claude",)"
                R"("locality":"cloud"},{"key":"local/a","provider":"local","model":"a",)"
                R"("locality":"local"}])"};
        },
    };
    // This computer has the cloud model "claude" itself, so the desk's copy is left out and just
    // "local/a" remains.
    auto own = [] {
        return std::vector<chat::ModelEntry> {
            {"anthropic", "claude", "anthropic/claude", config::Locality::cloud, {}, {}}};
    };
    auto bump = [&] { ++bumps; };

    auto list = list_node_models(records, computers, own, bump);
    std::ranges::sort(asked);
    EXPECT_EQ(asked, (std::vector<std::string> {"desk", "laptop"}));
    EXPECT_EQ(texts(list),
        R"([{"key":"@desk/local/a","locality":"local","model":"a","node":"desk","node_name":"Desk","provider":"local"}])");
    EXPECT_EQ(records.unreached(),
        (UnreachedMap {{"laptop",
            {"Laptop", "Laptop did not answer within 8 seconds. It may be off, asleep or offline."}}}));
    // One bump for the whole listing, not one per computer: the records were empty before and now
    // differ.
    EXPECT_EQ(bumps, 1);

    // Fresh for 15 s: the next call answers from the records without asking.
    asked.clear();
    // The laptop's failure shortens the fresh time, but this call follows at once and so gets the
    // stored list without another bump.
    EXPECT_EQ(texts(models_of_all_nodes(records, computers, own, bump)), texts(list));
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(bumps, 1);
}

TEST(NodeListing, SignedOutLeavesTheRecordsAlone)
{
    NodeModels records;
    // Only the stored state matters here.
    (void)records.replace({json::Value("kept")}, {{"n", {"N", "away"}}});
    // An absent list means signed out, unlike an empty one. The call is left empty, so the listing
    // has to return before it asks a computer.
    Computers const signed_out {
        .list = [] { return std::optional<std::vector<OtherComputer>>(); }, .call = {}};
    bool bumped = false;
    EXPECT_TRUE(list_node_models(records, signed_out, {}, [&] { bumped = true; }).empty());
    EXPECT_FALSE(bumped);
    // An empty result must not overwrite what was stored: both the old list and the unreached
    // computer are still there.
    EXPECT_EQ(texts(*records.stored_list()), R"(["kept"])");
    EXPECT_EQ(records.unreached().size(), 1u);
}

} // namespace
} // namespace qlm::models
