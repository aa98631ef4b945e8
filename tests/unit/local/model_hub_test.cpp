/*
 * Checks searching a model hub, reading model cards, listing a repository's files and downloading
 * models and picture parts, with a fake hub in place of the real one. The fixture points
 * QLM_BASE_HUB at that fake, so a test first registers canned answers, then calls the function
 * under test with the shared local state, and last looks at the result, the requests the hub
 * recorded and the files left in the models folder. Downloads report through a channel that the
 * tests drain once the call has returned. The sorting and choice rules are checked on plain values
 * without a hub.
 */
#include "core/json/json.hpp"
#include "core/local/machine.hpp"
#include "core/local/model_hub.hpp"
#include "core/local/models.hpp"

#include "tests/fakes/fake_hub.hpp"
#include "tests/unit/local/models_folder.hpp"

#include <gtest/gtest.h>

namespace qlm::local {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using test_support::get;
using test_support::put;

// GoogleTest builds a new fixture object for each test, so cached cards, partial files and request
// counts of one test do not show up in another.
class ModelHub : public testing::ModelsFolder {
protected:
    std::string hub_url(std::string const& path) const { return hub.base() + path; }
    // Counts by prefix, so a path that merely continues the given one is counted too; repository
    // names in a test should not be prefixes of each other.
    std::size_t requests_to(std::string_view prefix) const
    {
        std::size_t count = 0;
        for (auto const& request : hub.requests())
            count += request.path.starts_with(prefix);
        return count;
    }
    // The events offered so far, as compact JSON.
    std::vector<std::string> events()
    {
        std::vector<std::string> texts;
        // A wait of zero seconds ends the loop as soon as nothing is queued. The events are taken
        // out of the channel, so a later call returns just those sent since this one.
        while (auto event = channel.receiver.recv_for(0s))
            texts.push_back(json::to_string(*event));
        return texts;
    }
    // Drains the channel as well, and gives an empty string when nothing was sent, so a search for
    // a word in the result simply finds nothing.
    std::string last_event()
    {
        auto const all = events();
        return all.empty() ? std::string() : all.back();
    }
    // The slug is the repository name in lower case with the slash turned into a hyphen:
    // "unsloth/Qwen3-8B-GGUF" is kept as "unsloth-qwen3-8b-gguf.json".
    std::filesystem::path card_file(std::string const& slug) const
    {
        return models() / "cards" / (slug + ".json");
    }
    // Moves the file's modification time back, which is what the card cache judges age by. The
    // file must exist already, and negative hours put the time in the future.
    void age(std::filesystem::path const& path, std::chrono::hours hours)
    {
        stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - hours);
    }

    // The order of these members matters: m_base takes its value from hub.base(), so hub has to be
    // built first. The inherited state is older than both, so the tests rely on the variable being
    // read when a hub function is called and not when the state is made.
    fakes::FakeHub hub;
    test_support::ScopedEnv m_base {"QLM_BASE_HUB", hub.base().c_str()};
    // Nothing reads the channel while a download runs on the test's own thread, so it has room for
    // far more events than these small files cause.
    BoundedChannel<json::Value> channel = make_channel<json::Value>(10'000);
};

TEST_F(ModelHub, SearchAsksWithItsExpandFieldsAndOrdersByScoreThenDownloads)
{
    // The entries cover a name that is marked down, two with equal downloads, a fractional
    // download count, one with nothing but an id, and a number where an object belongs.
    hub.search(R"([
        {"id": "someone/Qwen3-8B-abliterated-GGUF", "downloads": 5000},
        {"id": "tiny/qwen-a", "downloads": 10, "likes": 1, "lastModified": "2025-01-01", "gated": false},
        {"id": "tiny/qwen-b", "downloads": 10},
        {"id": "unsloth/Qwen3-8B-GGUF", "downloads": 1.5, "tags": ["license:apache-2.0"]},
        {"id": "other/nothing"},
        7
    ])");
    auto const answer = QLM_MUST(hub_search(*state, "qwen 8b~"));
    ASSERT_EQ(hub.requests().size(), 1u);
    // The space in the query becomes %20 while the tilde stays as it is. The whole path is
    // compared, so adding or reordering an expand field has to be matched here.
    EXPECT_EQ(hub.requests()[0].path,
        "/hub/api/models?search=qwen%208b~&filter=gguf&sort=downloads&direction=-1&limit=30"
        "&expand[]=gguf&expand[]=downloads&expand[]=likes&expand[]=lastModified&expand[]=gated&expand[]=tags"
        "&expand[]=pipeline_tag&expand[]=cardData&expand[]=siblings");

    std::vector<std::string> repos;
    for (auto const& entry : answer.array())
        repos.emplace_back(entry["repo"].string());
    // The abliterated repository comes last in spite of its 5000 downloads, because score is
    // compared before downloads. qwen-a and qwen-b both have 10 downloads and keep the hub's
    // order. The bare 7 is not dropped: it yields an entry with an empty repository name.
    EXPECT_EQ(repos,
        (std::vector<std::string> {"unsloth/Qwen3-8B-GGUF", "tiny/qwen-a", "tiny/qwen-b", "other/nothing", "",
            "someone/Qwen3-8B-abliterated-GGUF"}));
    // This is a copy, so taking the card out of it for a short comparison leaves the answer itself
    // whole for the checks below.
    auto entry = answer.array()[1];
    entry.object().erase("card");
    EXPECT_EQ(json::to_string(entry),
        R"({"downloads":10,"gated":false,"likes":1,"maker":"tiny","name":"Qwen A","repo":"tiny/qwen-a",)"
        R"("updated":"2025-01-01"})");
    EXPECT_EQ(json::to_string(answer.array()[0]["downloads"]), "1.5");
    // The licence comes out of the "license:apache-2.0" tag, with the prefix removed.
    EXPECT_EQ(answer.array()[0]["card"]["license"], json::Value("apache-2.0"));
    // Index 3 is "other/nothing": a missing count stays null and is not reported as 0. Index 4 is
    // the entry made from the bare 7.
    EXPECT_TRUE(answer.array()[3]["downloads"].is_null());
    EXPECT_EQ(answer.array()[4]["maker"], json::Value(""));
    // A search also fills the card cache, the same files hub_model_cards reads.
    EXPECT_TRUE(stdfs::exists(card_file("unsloth-qwen3-8b-gguf")));
    EXPECT_TRUE(stdfs::exists(card_file("tiny-qwen-a")));
}

TEST_F(ModelHub, SearchFailures)
{
    // Valid JSON that is not a list counts as a successful search without hits, whereas the cases
    // below are errors.
    hub.search(R"({"error": "not a list"})");
    EXPECT_EQ(json::to_string(QLM_MUST(hub_search(*state, "x"))), "[]");

    fakes::FakeHub broken;
    // Each further ScopedEnv in this test sets the same variable again, so the newest address is
    // the one in force for the next search.
    test_support::ScopedEnv base("QLM_BASE_HUB", broken.base().c_str());
    broken.search("oops", 500);
    auto failed = hub_search(*state, "x");
    ASSERT_FALSE(failed);
    // Just the start is compared, since the text goes on with the address, which is different for
    // each fake hub.
    EXPECT_TRUE(failed.error().message().starts_with(
        "HTTP status server error (500 Internal Server Error) for url ("))
        << failed.error().message();

    fakes::FakeHub garbled;
    test_support::ScopedEnv garbled_base("QLM_BASE_HUB", garbled.base().c_str());
    garbled.search("not json");
    EXPECT_FALSE(hub_search(*state, "x"));

    // Nothing is expected to listen on port 1, so the connection itself fails. That gets a message
    // of its own, apart from a hub that answers with an error status.
    test_support::ScopedEnv nowhere("QLM_BASE_HUB", "http://127.0.0.1:1");
    auto unreachable = hub_search(*state, "x");
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message().starts_with("the model library could not be reached ("));
}

TEST_F(ModelHub, CardsComeFromTheCacheWhileFresh)
{
    // The hub's answer and the cached card name different architectures, so the value that comes
    // back tells which source was used.
    hub.details("ada/fresh", R"({"gguf": {"architecture": "from-hub"}})");
    hub.details("ada/stale", R"({"gguf": {"architecture": "from-hub"}})");
    hub.details("ada/future", R"({"gguf": {"architecture": "from-hub"}})");
    hub.details("ada/gone", "{}", 404);
    hub.details("ada/never", "{}", 404);
    // "ada-never" gets no cached card on purpose: together with "ada-gone" it shows what a 404
    // does with and without something to fall back on.
    for (auto slug : {"ada-fresh", "ada-stale", "ada-future", "ada-gone"})
        put(card_file(slug), R"({"architecture":"cached"})");
    // The ages lie on both sides of the freshness limit: six days is still fresh and eight days is
    // not. A time two hours ahead counts as stale too, otherwise a wrong clock could keep a card
    // in use for long.
    age(card_file("ada-fresh"), 6 * 24h);
    age(card_file("ada-stale"), 8 * 24h);
    age(card_file("ada-future"), -2h);
    age(card_file("ada-gone"), 8 * 24h);

    std::vector<std::string> const repos {
        "ada/fresh", "ada/stale", "ada/future", "ada/gone", "ada/never", "bare-name", "a/../b"};
    // The result has one slot for each name at the same index, empty where no card was found, so
    // callers can pair the two lists by position.
    auto const cards = hub_model_cards(*state, repos);
    ASSERT_EQ(cards.size(), repos.size());
    auto const arch = [&](std::size_t i) {
        return cards[i] ? std::string((*cards[i])["architecture"].string()) : std::string("none");
    };
    EXPECT_EQ(arch(0), "cached");
    EXPECT_EQ(arch(1), "from-hub");
    EXPECT_EQ(arch(2), "from-hub");
    // The hub answers 404 for this one, and the old card is kept in preference to none.
    EXPECT_EQ(arch(3), "cached");
    EXPECT_EQ(arch(4), "none");
    EXPECT_EQ(arch(5), "none");
    EXPECT_EQ(arch(6), "none");
    EXPECT_EQ(requests_to("/hub/api/models/ada/fresh"), 0u);
    EXPECT_EQ(requests_to("/hub/api/models/ada/stale"), 1u);
    EXPECT_EQ(requests_to("/hub/api/models/bare-name"), 0u);
    // The four are stale, future, gone and never. The fresh card needs no request, and "bare-name"
    // and "a/../b" are turned away before one is made.
    EXPECT_EQ(hub.requests().size(), 4u);
    // A card fetched anew replaces the cached file, so the next call finds it fresh.
    EXPECT_EQ(QLM_MUST(json::parse(get(card_file("ada-stale"))))["architecture"], json::Value("from-hub"));
    EXPECT_FALSE(stdfs::exists(card_file("bare-name")));
    EXPECT_FALSE(stdfs::exists(card_file("ada-never")));
}

TEST_F(ModelHub, AStaleCardServesWhenTheHubIsUnreachable)
{
    test_support::ScopedEnv nowhere("QLM_BASE_HUB", "http://127.0.0.1:1");
    put(card_file("ada-old"), R"({"architecture":"cached"})");
    age(card_file("ada-old"), 8 * 24h);
    // This file was written just now, so its age is fine, but it cannot be parsed. It counts as no
    // card, and with the hub out of reach the slot stays empty.
    put(card_file("ada-bad"), "not json");
    auto const cards = hub_model_cards(*state, std::vector<std::string> {"ada/old", "ada/bad"});
    ASSERT_TRUE(cards[0]);
    EXPECT_EQ((*cards[0])["architecture"], json::Value("cached"));
    EXPECT_FALSE(cards[1]);
}

// Four entries of this listing survive. Q6_K lacks part 2 of 3, and IQ1 names part 1 twice, so
// counting two files would wrongly call it complete. The plain file in sub/ is left out, though a
// split set in a folder, like Q8_0, is accepted. Q2_K has its size under "lfs" alone. The mmproj
// files are not listed as models but supply the picture part.
constexpr char TREE[] = R"([
    {"type": "file", "path": "README.md", "size": 10},
    {"type": "file", "path": "M-Q4_K_M.gguf", "size": 4000000000},
    {"type": "file", "path": "M-Q2_K.gguf", "lfs": {"size": 4200}},
    {"type": "file", "path": "M-F16.GGUF", "size": 5},
    {"type": "file", "path": "sub/M-Q5_K_M.gguf", "size": 5},
    {"type": "file", "path": "M-imatrix.gguf", "size": 5},
    {"type": "file", "path": "mtp-M.gguf", "size": 5},
    {"type": "file", "path": "mmproj-model-bf16.gguf", "size": 900},
    {"type": "file", "path": "MMPROJ-model-f16.gguf", "size": 800},
    {"type": "file", "path": "Q8_0/M-Q8_0-00002-of-00002.gguf", "size": 20000000000},
    {"type": "file", "path": "Q8_0/M-Q8_0-00001-of-00002.gguf", "size": 30000000000},
    {"type": "file", "path": "M-Q6_K-00001-of-00003.gguf", "size": 1},
    {"type": "file", "path": "M-Q6_K-00003-of-00003.gguf", "size": 1},
    {"type": "file", "path": "M-Q3-00001-of-00002.gguf", "size": 1},
    {"type": "file", "path": "x/M-Q3-00001-of-00002.gguf", "size": 1},
    {"type": "file", "path": "M-Q3-00002-of-00002.gguf", "size": 1},
    {"type": "file", "path": "x/M-Q3-00002-of-00002.gguf", "size": 1},
    {"type": "file", "path": "M-IQ1-00001-of-00002.gguf", "size": 6000000000},
    {"type": "file", "path": "M-IQ1-00001-of-00002.gguf", "size": 6000000000},
    "not an object",
    {"path": 5}
])";

TEST_F(ModelHub, RepositoryFilesWithSplitSetsAndThePicturePart)
{
    hub.tree("ada/M-GGUF", TREE);
    model("M-Q4_K_M.gguf");
    // Just the first of two parts is on disk, so the set must still be reported as not installed.
    model("M-Q8_0-00001-of-00002.gguf");
    auto const files = QLM_MUST(hub_repo_files(*state, "ada/M-GGUF"));
    // The fit depends on the computer running the test, so the expected class is worked out from
    // the same machine figures and not written down.
    auto const here = machine_info(root());
    std::vector<std::string> listed;
    for (auto const& file : files) {
        listed.push_back(fmt::format(
            "{} {} {}", file["file"].string(), file["size_bytes"].u64(), file["installed"].bool_value()));
        EXPECT_EQ(file["fit"], json::Value(fit_class(here, file["size_bytes"].u64(), false)))
            << listed.back();
    }
    // The Q3 set is listed once: the set in x/ has the same first file name and is dropped.
    EXPECT_EQ(listed,
        (std::vector<std::string> {"M-Q3-00001-of-00002.gguf 2 false", "M-Q2_K.gguf 4200 false",
            "M-Q4_K_M.gguf 4000000000 true", "M-Q8_0-00001-of-00002.gguf 50000000000 false"}));
    // The f16 file wins over the bf16 one, although it comes later in the listing and has its name
    // in capitals. The one choice is attached to each model file of the repository.
    auto const mmproj = hub_url("/ada/M-GGUF/resolve/main/MMPROJ-model-f16.gguf");
    for (auto const& file : files)
        EXPECT_EQ(file["mmproj_url"], json::Value(mmproj));
    // The list runs from small to large, and this set is the largest: 30000000000 + 20000000000 =
    // 50000000000 bytes.
    auto const& split = files.back();
    // Parts are in index order even though the listing has part 2 first. The file names lose the
    // Q8_0/ folder, because parts are stored flat, while the addresses keep it. Doubled braces are
    // fmt's way of writing one brace.
    EXPECT_EQ(json::to_string(split["parts"]),
        fmt::format(R"([{{"file":"M-Q8_0-00001-of-00002.gguf","size_bytes":30000000000,"url":"{}"}},)"
                    R"({{"file":"M-Q8_0-00002-of-00002.gguf","size_bytes":20000000000,"url":"{}"}}])",
            hub_url("/ada/M-GGUF/resolve/main/Q8_0/M-Q8_0-00001-of-00002.gguf"),
            hub_url("/ada/M-GGUF/resolve/main/Q8_0/M-Q8_0-00002-of-00002.gguf")));
    EXPECT_EQ(split["url"], split["parts"].array()[0]["url"]);
    // A file that is not split has no "parts" key at all, which this comparison of the whole text
    // pins down.
    EXPECT_EQ(json::to_string(files[2]),
        fmt::format(R"({{"download":null,"file":"M-Q4_K_M.gguf","fit":"{}","installed":true,"mixture":false,)"
                    R"("mmproj_url":"{}","size_bytes":4000000000,"url":"{}"}})",
            fit_class(here, 4'000'000'000, false), mmproj,
            hub_url("/ada/M-GGUF/resolve/main/M-Q4_K_M.gguf")));
}

TEST_F(ModelHub, RepositoryRefusalsAndEmptyAnswers)
{
    for (auto name : {"llama", "a/../b"}) {
        auto refused = hub_repo_files(*state, name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full_text(), "not a repository name");
    }
    // The name is checked before the network is used, so a refused name causes no request.
    EXPECT_TRUE(hub.requests().empty());
    hub.tree("ada/none", R"({"error": "x"})");
    EXPECT_TRUE(QLM_MUST(hub_repo_files(*state, "ada/none")).empty());
    hub.tree("ada/missing", "{}", 404);
    EXPECT_FALSE(hub_repo_files(*state, "ada/missing"));
    // The file name says nothing about a mixture, so the flag has to come from the repository
    // name. The entry also shows that "type" may be missing.
    hub.tree("ada/Mixtral-GGUF", R"([{"path": "m.gguf", "size": 1}])");
    auto const files = QLM_MUST(hub_repo_files(*state, "ada/Mixtral-GGUF"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["mixture"], json::Value(true));
    EXPECT_TRUE(files[0]["mmproj_url"].is_null());
}

TEST(LocalHubPieces, PicturePartChoice)
{
    // The order of preference is f16, then bf16, then Q8_0, then whatever there is. The first case
    // matters because "bf16" contains "f16": a plain substring test would pick the wrong file. No
    // paths give no choice.
    struct Case {
        std::vector<std::string> paths;
        std::optional<std::string> picked;
    } const cases[] = {
        {{"mmproj-model-bf16.gguf", "mmproj-model-f16.gguf"}, "mmproj-model-f16.gguf"},
        {{"mmproj-Q8_0.gguf", "mmproj-BF16.gguf"}, "mmproj-BF16.gguf"},
        {{"mmproj-q4.gguf", "mmproj-Q8_0.gguf"}, "mmproj-Q8_0.gguf"},
        {{"mmproj-q4.gguf"}, "mmproj-q4.gguf"},
        {{}, std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(choose_picture_part(c.paths), c.picked);
}

TEST(LocalHubPieces, OrdersKeepTies)
{
    // The fields are score, downloads and entry. a and c are equal in both numbers and must stay
    // in the order given, which needs a stable sort. A negative score sorts below zero whatever
    // the downloads.
    std::vector<SearchItem> items {
        {0, 5, "zero"}, {-800, 100, "penalised"}, {1000, 5, "a"}, {1000, 9, "b"}, {1000, 5, "c"}};
    sort_search_results(items);
    std::vector<std::string> order;
    for (auto const& item : items)
        order.emplace_back(item.entry.string());
    EXPECT_EQ(order, (std::vector<std::string> {"b", "a", "c", "zero", "penalised"}));

    // A size that is not a whole number of zero or more counts as 0. So 1.5, a missing size and -3
    // tie and keep their order, ahead of 2 and 5.
    std::vector<json::Value> files {json::Object {{"size_bytes", 5}, {"n", "five"}},
        json::Object {{"size_bytes", 1.5}, {"n", "fraction"}}, json::Object {{"n", "none"}},
        json::Object {{"size_bytes", -3}, {"n", "negative"}}, json::Object {{"size_bytes", 2}, {"n", "two"}}};
    sort_repo_files(files);
    std::vector<std::string> names;
    for (auto const& file : files)
        names.emplace_back(file["n"].string());
    EXPECT_EQ(names, (std::vector<std::string> {"fraction", "none", "negative", "two", "five"}));

    // The fields are path, index and size. The index decides first, so "b" with index 2 goes last;
    // path and size then settle the three parts that share index 1.
    std::vector<SplitPart> parts {{"b", 2, 1}, {"z", 1, 9}, {"a", 1, 9}, {"a", 1, 3}};
    sort_split_parts(parts);
    EXPECT_EQ(parts[0].size_bytes, 3u);
    EXPECT_EQ(parts[1].path, "a");
    EXPECT_EQ(parts[2].path, "z");
    EXPECT_EQ(parts[3].index, 2u);
}

// A readable GGUF head padded with zero bytes. The size is a minimum: the head is never cut, so
// even a small figure gives a file that passes the model check.
std::string model_bytes(std::size_t size = 4096)
{
    auto bytes = test_support::gguf_head_bytes({});
    bytes.resize(std::max(size, bytes.size()), '\0');
    return bytes;
}

TEST_F(ModelHub, ModelDownloadsRecordWhereTheModelCameFrom)
{
    hub.file("ada/m-GGUF", "m-Q4_K_M.gguf", model_bytes());
    records::Origin origin;
    origin.source = "hub";
    origin.hf_repo = "ada/m";
    origin.hub_file = "ada/m-GGUF/m-Q4_K_M.gguf";
    QLM_MUST(download_model(*state, hub_url("/ada/m-GGUF/resolve/main/m-Q4_K_M.gguf"), "m-Q4_K_M.gguf",
        origin, "Qwen 4B", 4096, channel.sender));
    EXPECT_EQ(last_event(), R"({"done":true,"status":"Qwen 4B is ready"})");
    EXPECT_EQ(get(models() / "m-Q4_K_M.gguf"), model_bytes());
    // The download is written under the .part name, and that file must be gone once the model has
    // its final name.
    EXPECT_FALSE(stdfs::exists(models() / "m-Q4_K_M.gguf.part"));
    auto const meta = model_info(*state, "m-Q4_K_M.gguf");
    EXPECT_EQ(meta.origin, origin);
    EXPECT_EQ(meta.display_name, "Qwen 4B");
    ASSERT_EQ(installed_files(*state).size(), 1u);

    // Already there: nothing is fetched.
    auto const asked = hub.requests().size();
    QLM_MUST(download_model(
        *state, hub_url("/nowhere"), "m-Q4_K_M.gguf", origin, std::nullopt, 0, channel.sender));
    EXPECT_EQ(last_event(), R"({"done":true,"status":"Already installed"})");
    EXPECT_EQ(hub.requests().size(), asked);

    hub.file("ada/m-GGUF", "plain.gguf", model_bytes(100));
    QLM_MUST(download_model(*state, hub_url("/ada/m-GGUF/resolve/main/plain.gguf"), "plain.gguf", origin,
        std::nullopt, 0, channel.sender));
    // Without a display name the status falls back on the file name, and no name is recorded.
    EXPECT_EQ(last_event(), R"({"done":true,"status":"plain.gguf is ready"})");
    EXPECT_EQ(model_info(*state, "plain.gguf").display_name, std::nullopt);
}

TEST_F(ModelHub, ADownloadCarriesOnFromItsPartialFile)
{
    auto const whole = model_bytes(50'000);
    hub.file("ada/m-GGUF", "resumed.gguf", whole);
    // The first 20000 of 50000 bytes are there from an earlier attempt. They must be a true
    // beginning of the file, since the rest is appended to them.
    put(models() / "resumed.gguf.part", whole.substr(0, 20'000));
    QLM_MUST(download_model(*state, hub_url("/ada/m-GGUF/resolve/main/resumed.gguf"), "resumed.gguf", {},
        std::nullopt, whole.size(), channel.sender));
    EXPECT_EQ(get(models() / "resumed.gguf"), whole);
    auto const asked = hub.requests();
    ASSERT_EQ(asked.size(), 1u);
    // The range starts at the length of the partial file, so bytes 0 to 19999 are not fetched
    // again.
    EXPECT_EQ(asked[0].header("range"), "bytes=20000-");
}

TEST_F(ModelHub, ADownloadThatIsNoModelIsDropped)
{
    // The hub answers with success here, so the status code cannot reveal the problem; the content
    // is what gets the file refused.
    hub.file("ada/m-GGUF", "page.gguf", "<!doctype html><html><body>Sign in</body></html>");
    auto failed = download_model(*state, hub_url("/ada/m-GGUF/resolve/main/page.gguf"), "page.gguf", {},
        std::nullopt, 0, channel.sender);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(), "the download is not a readable model file: not a GGUF model file");
    // The partial file has to go as well, or the next attempt would carry on from a web page.
    EXPECT_FALSE(stdfs::exists(models() / "page.gguf.part"));
    EXPECT_FALSE(stdfs::exists(models() / "page.gguf"));
    EXPECT_EQ(last_event().find("\"done\""), std::string::npos);

    // In turn: a wrong extension, a folder, a parent folder in Windows spelling, two dots inside
    // the name, and nothing before the extension.
    for (auto name : {"model.bin", "sub/model.gguf", "..\\model.gguf", "a..b.gguf", ".gguf"}) {
        SCOPED_TRACE(name);
        auto refused = download_model(*state, hub_url("/x"), name, {}, std::nullopt, 0, channel.sender);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full_text(), "not a model file name");
    }
    EXPECT_FALSE(stdfs::exists(root() / "model.gguf.part"));
}

TEST_F(ModelHub, PicturePartsFromTheCatalogue)
{
    hub.file("unsloth/Qwen3.5-4B-GGUF", "mmproj-F16.gguf", model_bytes(2000));
    // This model has no recorded origin, so the picture part has to be found through the catalogue
    // by its file name.
    model("Qwen3.5-4B-Q4_K_M.gguf");
    // Pretends that the model is being served, so that the reset after the download can be seen.
    state->served = ServedModel {.file = "Qwen3.5-4B-Q4_K_M.gguf"};
    QLM_MUST(download_picture_part(*state, "Qwen3.5-4B-Q4_K_M.gguf", channel.sender));
    EXPECT_EQ(last_event(), R"({"done":true,"status":"It can see pictures now"})");
    EXPECT_EQ(get(image_part_path(*state, "Qwen3.5-4B-Q4_K_M.gguf")), model_bytes(2000));
    EXPECT_FALSE(stdfs::exists(models() / "image-parts" / "Qwen3.5-4B-Q4_K_M.part"));
    EXPECT_FALSE(state->served) << "the next chat starts llama-server again with the picture part";

    QLM_MUST(download_picture_part(*state, "Qwen3.5-4B-Q4_K_M.gguf", channel.sender));
    EXPECT_EQ(last_event(), R"({"done":true,"status":"It can already see pictures"})");
}

TEST_F(ModelHub, PicturePartsFromTheModelsRepository)
{
    hub.tree("ada/seeing-GGUF",
        R"([{"path": "seeing.gguf", "size": 9}, {"path": "mmproj-seeing-f16.gguf", "size": 9}])");
    hub.file("ada/seeing-GGUF", "mmproj-seeing-f16.gguf", model_bytes(300));
    hub.tree("ada/blind-GGUF", R"([{"path": "blind.gguf", "size": 9}])");
    records::Origin seeing;
    seeing.source = "hub";
    seeing.hub_file = "ada/seeing-GGUF/seeing.gguf";
    model("seeing.gguf");
    QLM_MUST(save_model_meta(*state, "seeing.gguf", seeing, "Seeing"));
    records::Origin blind = seeing;
    blind.hub_file = "ada/blind-GGUF/blind.gguf";
    model("blind.gguf");
    QLM_MUST(save_model_meta(*state, "blind.gguf", blind, std::nullopt));
    model("loaded.gguf");
    // Read only for the record it writes on its first read.
    (void)model_info(*state, "loaded.gguf");
    // Kept to compare byte for byte later: a failed attempt must leave the record of a model
    // without a hub origin unchanged.
    auto const loaded_record = get(meta_path(*state, "loaded.gguf"));

    QLM_MUST(download_picture_part(*state, "seeing.gguf", channel.sender));
    EXPECT_EQ(last_event(), R"({"done":true,"status":"It can see pictures now"})");
    auto const seen = model_info(*state, "seeing.gguf");
    // The address found in the repository listing is stored with the origin, and the display name
    // must survive that rewrite of the record.
    EXPECT_EQ(seen.origin.mmproj_url, hub_url("/ada/seeing-GGUF/resolve/main/mmproj-seeing-f16.gguf"));
    EXPECT_FALSE(seen.origin.mmproj_none);
    EXPECT_EQ(seen.display_name, "Seeing");

    for (auto file : {"blind.gguf", "loaded.gguf"}) {
        SCOPED_TRACE(file);
        auto failed = download_picture_part(*state, file, channel.sender);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().full_text(), "its publisher has no picture part for this model");
    }
    auto const none = model_info(*state, "blind.gguf");
    // Here the repository was looked through and has no picture part, so that finding is recorded.
    // For "loaded.gguf" there was no repository to ask, hence nothing to record.
    EXPECT_TRUE(none.origin.mmproj_none);
    EXPECT_EQ(none.origin.mmproj_url, std::nullopt);
    EXPECT_EQ(get(meta_path(*state, "loaded.gguf")), loaded_record);
    EXPECT_FALSE(stdfs::exists(models() / "image-parts" / "blind.gguf"));

    auto refused = download_picture_part(*state, "../x.gguf", channel.sender);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "not a model file name");
}

} // namespace
} // namespace qlm::local
