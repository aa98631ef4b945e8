// The local model routes that answer event streams, through the running node: catalogue and
// library downloads from a fake hub (pieces, picture parts, a pause and its resume, seen in the
// downloads list), the runtime installs from a fake release host and Node.js distribution, loading
// a file of this computer, finding model files and the media catalogue.

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_file_host.hpp"
#include "tests/fakes/fake_hub.hpp"
#include "tests/integration/route_suite.hpp"
#include "tests/support/archives.hpp"
#include "tests/support/gguf_model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace local_streams_test {

namespace {

using namespace qlm;
using test_support::get;
using test_support::put;
using test_support::wait_until;
namespace stdfs = std::filesystem;
// Gives the body of a plain refusal, as opposed to frame() below, which gives a failure told
// inside a stream.
constexpr auto error = &test_support::error_body;

// A pause ends the download's stream with this sentence in an error event, so the tests look for
// it there and not under a status.
constexpr char PAUSED[] = "Paused. It carries on from where it stopped when you press Resume.";
// Answered with status 400 before any stream begins, when an address or one of its pieces lies
// outside the allowed repository.
constexpr char OUTSIDE[] = "only downloads from the model library are allowed here";

// A real GGUF head in a file of `size` bytes.
std::string gguf_bytes(stdfs::path const& scratch, std::uint64_t size, std::string name = "Test Model")
{
    // The name is written into the header, so two files made with different names differ in
    // content even at the same size. Each call reuses one scratch file and hands back its bytes,
    // so a later call does not disturb an earlier result.
    test_support::GgufModel model;
    model.name = std::move(name);
    model.size_bytes = size;
    stdfs::create_directories(scratch);
    auto const file = scratch / "made.gguf";
    test_support::write_gguf_model(file, model);
    return get(file);
}

// The body of a single-frame stream.
std::string frame(json::Value const& value)
{
    // An event is one data line closed by an empty line. Comparing a whole body with this also
    // proves that no second event followed.
    return "data: " + json::to_string(value) + "\n\n";
}

// The events of a stream's body, each in its compact JSON form.
std::vector<json::Value> events_of(std::string const& body)
{
    // Cuts the body at its empty lines. For two events of 13 characters each, such as data:
    // {"a":1}, the first end is at 13 and the next start at 15; the second end is at 28, and a
    // start of 30 equals the body's size and ends the loop.
    std::vector<json::Value> events;
    std::size_t start = 0;
    while (start < body.size()) {
        auto const end = body.find("\n\n", start);
        // When no empty line is left, end is npos and the length becomes huge; substr cuts it down
        // to what remains, so the tail is still read as an event.
        auto const line = body.substr(start, end - start);
        EXPECT_TRUE(line.starts_with("data: ")) << body;
        auto event = json::parse(line.substr(6));
        EXPECT_TRUE(event) << line;
        // An event that does not parse fails the test but still takes its place in the list, so
        // the positions and counts of the others stay right.
        events.push_back(event.value_or(json::Value()));
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return events;
}

// Gives an empty text for an empty list, since back() on an empty vector is undefined; a
// comparison with an expected event then simply fails.
std::string last_text(std::vector<json::Value> const& events)
{
    return events.empty() ? std::string() : json::to_string(events.back());
}

// The node is not started in a SetUp, because the tests differ in the configuration they pass, and
// one of them restarts the node against several hubs. A test calls start() itself, or start_node()
// with a hub of its own.
class LocalStreams : public test_support::RouteSuite {
protected:
    // The extra text is added configuration in TOML form. The runtime releases and the Node.js
    // distribution share one fake host, which keeps them apart by their paths.
    void start(std::string const& extra = {})
    {
        start_node(extra,
            {{"QLM_BASE_HUB", m_hub.base()}, {"QLM_BASE_LLAMA", m_host.base()},
                {"QLM_BASE_NODE", m_host.base()}});
    }

    // The stream's events, expected with status 200 and the event-stream type.
    std::vector<json::Value> stream(std::string_view path, std::string body = {})
    {
        // The call returns only when the stream has ended, so the events are read as a finished
        // list. A test that has to act during a download makes its call on a thread of its own.
        // Failures in the middle of the work still carry status 200, so callers have to look at
        // the events.
        auto const answer = call("POST", path, std::move(body));
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        EXPECT_EQ(answer.headers.get("content-type").value_or(""), "text/event-stream") << path;
        return events_of(answer.body);
    }

    std::string library(std::string const& repo, std::string const& file) const
    {
        // Forms the address the hub serves a file under, as in base/o/r/resolve/main/Slow.gguf,
        // which is the form the get-url route accepts.
        return fmt::format("{}/{}/resolve/main/{}", m_hub.base(), repo, file);
    }

    std::size_t hub_requests_for(std::string_view part) const
    {
        // Matches the part anywhere in a path and counts from the start of the test. A test
        // therefore expects zero, or takes a count first and compares with it later.
        std::size_t count = 0;
        for (auto const& request : m_hub.requests())
            count += request.path.find(part) != std::string::npos ? 1 : 0;
        return count;
    }

    fakes::FakeHub m_hub;
    fakes::FakeFileHost m_host;
};

// Separates three ways to fail: a body that lacks a field gets 422, a forbidden address gets 400,
// and a request that is well formed but cannot be carried out gets 200 with a single error event.
TEST_F(LocalStreams, FailuresAtOnceAreOneFrameAndRefusalsStartNothing)
{
    start();
    std::filesystem::create_directories(home());
    auto const repo = m_hub.base() + "/o/r/resolve/main/";
    // The doubled braces are literal ones in a format string. The parts default to an empty list,
    // which means a model in one file.
    auto const get_url = [](std::string const& url, std::string const& parts = "[]") {
        return fmt::format(R"({{"url":"{}","file":"m.gguf","repo":"o/r","parts":{}}})", url, parts);
    };
    auto const piece = [](std::string const& url) {
        return fmt::format(R"({{"url":"{}","file":"p.gguf","size_bytes":1}})", url);
    };
    // The address rows test more than a common beginning: the base followed by an x is another
    // host or path, and /o/r2/ is not /o/r/. In the row with two pieces the first is allowed and
    // the second is not, and the whole request is refused.
    run({
        {"unknown catalogue id", "POST", "/api/local/models/get", R"({"id":"nope"})", 200,
            frame(json::Object {{"error", "unknown catalogue model"}})},
        {"catalogue get without an id", "POST", "/api/local/models/get", "{}", 422, "*"},
        {"unknown component", "POST", "/api/runtime/install", R"({"component":"python"})", 200,
            frame(json::Object {{"error", "unknown component"}})},
        {"component in another case", "POST", "/api/runtime/install", R"({"component":"Node"})", 200,
            frame(json::Object {{"error", "unknown component"}})},
        {"install without a component", "POST", "/api/runtime/install", "{}", 422, "*"},
        {"an address on another host", "POST", "/api/local/models/get-url",
            get_url("https://elsewhere.test/o/r/resolve/main/m.gguf"), 400, error(OUTSIDE)},
        {"an address that only begins like the library's", "POST", "/api/local/models/get-url",
            get_url(m_hub.base() + "x/o/r/resolve/main/m.gguf"), 400, error(OUTSIDE)},
        {"a piece in another repository", "POST", "/api/local/models/get-url",
            get_url(repo + "m.gguf",
                "[" + piece(repo + "p.gguf") + "," + piece(m_hub.base() + "/o/other/resolve/main/p.gguf")
                    + "]"),
            400, error(OUTSIDE)},
        {"a piece whose repository only begins like it", "POST", "/api/local/models/get-url",
            get_url(repo + "m.gguf", "[" + piece(m_hub.base() + "/o/r2/resolve/main/p.gguf") + "]"), 400,
            error(OUTSIDE)},
        {"a file name that climbs", "POST", "/api/local/models/get-url",
            R"({"url":")" + repo + R"(m.gguf","file":"../m.gguf","repo":"o/r"})", 200,
            frame(json::Object {{"error", "not a model file name"}})},
        {"load of an unknown kind", "POST", "/api/load-file", R"({"what":"model","path":"~"})", 200,
            frame(json::Object {{"error", "unknown item model"}})},
        {"load of nothing", "POST", "/api/load-file", R"({"what":"model-file","path":" ~/none.gguf"})", 200,
            frame(json::Object {{"error", "Nothing is at " + (home() / "none.gguf").string() + "."}})},
        {"load without a kind", "POST", "/api/load-file", R"({"path":"~"})", 422, "*"},
        {"picture part of a model not installed", "POST", "/api/local/models/see-images",
            R"({"file":"none.gguf"})", 200, "*"},
    });
    // No refused request got as far as fetching a file from the hub, not even for the piece that
    // was allowed.
    EXPECT_EQ(hub_requests_for("/resolve/"), 0U);
    // The table leaves this answer's text open, so it is asked for again here to check its shape:
    // one event, and an error.
    auto const picture = stream("/api/local/models/see-images", R"({"file":"none.gguf"})");
    ASSERT_EQ(picture.size(), 1U);
    EXPECT_TRUE(picture[0]["error"].is_string()) << last_text(picture);
}

TEST_F(LocalStreams, ACatalogueModelWhosePicturePartComesLater)
{
    start();
    // Only the model is put on the hub; its picture part is held back until later in the test.
    m_hub.file("unsloth/Qwen3.5-4B-GGUF", "Qwen3.5-4B-Q4_K_M.gguf", gguf_bytes(scratch(), 6000, "Qwen"));

    // The picture part is not there yet: the model is kept and the stream ends with the note.
    auto events = stream("/api/local/models/get", R"({"id":"qwen3.5-4b"})");
    // At least two events are needed for the index below, which reads the one before the last. The
    // model's own done event comes first and the note about the picture part follows it.
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(json::to_string(events[events.size() - 2]), R"({"done":true,"status":"Qwen 3.5 4B is ready"})");
    auto const note = std::string(events.back()["status"].as_string().value_or(""));
    EXPECT_TRUE(note.starts_with("The model is ready; its picture part did not download (")) << note;
    EXPECT_TRUE(note.ends_with("). Try again from Your models.")) << note;
    // A failed picture part is told as a status and not as an error, since the model itself is
    // ready for use.
    for (auto const& event : events)
        EXPECT_FALSE(event["error"].is_string()) << json::to_string(event);
    EXPECT_TRUE(stdfs::exists(models() / "Qwen3.5-4B-Q4_K_M.gguf"));
    auto const meta = value("POST", "/api/local/models/meta", R"({"file":"Qwen3.5-4B-Q4_K_M.gguf"})");
    EXPECT_EQ(meta["origin"]["source"].as_string(), "catalog");
    // The origin names the model's own repository, although the file was fetched from another one
    // that holds the GGUF files.
    EXPECT_EQ(meta["origin"]["hf_repo"].as_string(), "Qwen/Qwen3.5-4B");

    // With the part now on the hub, it can be added to the model already installed, without
    // getting the model again.
    m_hub.file("unsloth/Qwen3.5-4B-GGUF", "mmproj-F16.gguf", gguf_bytes(scratch(), 3000, "Projector"));
    events = stream("/api/local/models/see-images", R"({"file":"Qwen3.5-4B-Q4_K_M.gguf"})");
    EXPECT_EQ(last_text(events), R"({"done":true,"status":"It can see pictures now"})");
    // The whole body is compared, so a repeated request ends after one event.
    EXPECT_EQ(call("POST", "/api/local/models/see-images", R"({"file":"Qwen3.5-4B-Q4_K_M.gguf"})").body,
        frame(json::Object {{"done", true}, {"status", "It can already see pictures"}}));

    // Getting it again fetches nothing.
    auto const asked = hub_requests_for("/resolve/");
    events = stream("/api/local/models/get", R"({"id":"qwen3.5-4b"})");
    ASSERT_EQ(events.size(), 2U) << last_text(events);
    EXPECT_EQ(json::to_string(events[0]), R"({"done":true,"status":"Already installed"})");
    EXPECT_EQ(json::to_string(events[1]), R"({"done":true,"status":"It can already see pictures"})");
    EXPECT_EQ(hub_requests_for("/resolve/"), asked);

    // Without this flag the loop would pass silently if the model were not in the list at all.
    bool seen = false;
    auto const local = value("GET", "/api/local");
    for (auto const& entry : local["installed"].array()) {
        if (entry["file"].as_string() == "Qwen3.5-4B-Q4_K_M.gguf") {
            seen = true;
            EXPECT_EQ(entry["sees_images"].as_bool(), true);
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(LocalStreams, AFileAndThePiecesOfAModelFromTheLibrary)
{
    // Covers three readings of the parts list: a single entry is ignored, several entries make one
    // model, and a piece already on disk is skipped.
    start();
    // One entry in parts is no model in pieces: the request's own file is fetched.
    m_hub.file("o/r", "Small-Q4.gguf", gguf_bytes(scratch(), 5000));
    auto events = stream("/api/local/models/get-url",
        fmt::format(R"({{"url":"{}","file":"Small-Q4.gguf","size_bytes":5000,"repo":"o/r",
            "parts":[{{"url":"{}","file":"unused-00001-of-00001.gguf","size_bytes":1}}]}})",
            library("o/r", "Small-Q4.gguf"), library("o/r", "unused-00001-of-00001.gguf")));
    EXPECT_EQ(last_text(events), R"({"done":true,"status":"Small-Q4 is ready"})");
    EXPECT_TRUE(stdfs::exists(models() / "Small-Q4.gguf"));
    // The one entry in parts was never asked for, although its address lies in the allowed
    // repository.
    EXPECT_EQ(hub_requests_for("unused"), 0U);
    auto const meta = value("POST", "/api/local/models/meta", R"({"file":"Small-Q4.gguf"})");
    EXPECT_EQ(meta["origin"]["source"].as_string(), "hub");
    EXPECT_EQ(meta["origin"]["hub_file"].as_string(), "o/r/Small-Q4.gguf");

    // Three pieces, the first already here; the picture part of another repository is not fetched.
    stdfs::create_directories(models());
    // The first piece has exactly the 4000 bytes the request gives for it below, so it counts as
    // present.
    put(models() / "big-00001-of-00003.gguf", gguf_bytes(scratch(), 4000, "Big"));
    // The later pieces are plain letters: they continue the first piece and carry no GGUF head of
    // their own.
    m_hub.file("o/r", "big-00002-of-00003.gguf", std::string(3000, 'b'));
    m_hub.file("o/r", "big-00003-of-00003.gguf", std::string(2000, 'c'));
    // Pads the number to five digits, so 2 gives big-00002-of-00003.gguf, and uses the same name
    // in the address and the file field.
    auto const part = [&](int i, int size) {
        auto const file = fmt::format("big-{:05}-of-00003.gguf", i);
        return fmt::format(R"({{"url":"{}","file":"{}","size_bytes":{}}})", library("o/r", file), file, size);
    };
    events = stream("/api/local/models/get-url",
        fmt::format(R"({{"url":"{}","file":"big-00001-of-00003.gguf","repo":"o/r","mmproj_url":"{}",
            "parts":[{},{},{}]}})",
            library("o/r", "big-00001-of-00003.gguf"), library("o/elsewhere", "mmproj-f16.gguf"),
            part(1, 4000), part(2, 3000), part(3, 2000)));
    EXPECT_EQ(last_text(events), R"({"done":true,"status":"big is ready"})");
    // Later events overwrite earlier ones under the same label, so what stays is the last count of
    // each piece.
    std::map<std::string, std::uint64_t> last_completed;
    for (auto const& event : events) {
        auto const completed = event["completed"].as_u64();
        if (!completed)
            continue;
        // The total is that of the whole model, 4000 + 3000 + 2000 = 9000, even though only 5000
        // bytes are fetched.
        EXPECT_EQ(event["total"].as_u64(), 9000U) << json::to_string(event);
        auto const label = std::string(event["status"].as_string().value_or(""));
        // A piece counts on from those before it: piece 2 starts at 4000, the size of the piece
        // already here, and piece 3 at 4000 + 3000 = 7000.
        auto const floor = label == "Downloading big (piece 2 of 3)" ? 4000U : 7000U;
        EXPECT_TRUE(label == "Downloading big (piece 2 of 3)" || label == "Downloading big (piece 3 of 3)")
            << label;
        EXPECT_GE(*completed, floor) << label;
        last_completed[label] = *completed;
    }
    // Each piece ends with its own last event, counted towards the whole model.
    EXPECT_EQ(last_completed["Downloading big (piece 2 of 3)"], 7000U);
    EXPECT_EQ(last_completed["Downloading big (piece 3 of 3)"], 9000U);
    // Neither the piece already on disk nor the picture part from the other repository caused a
    // request.
    EXPECT_EQ(hub_requests_for("big-00001"), 0U);
    EXPECT_EQ(hub_requests_for("mmproj"), 0U);
    for (auto const* file : {"big-00002-of-00003.gguf", "big-00003-of-00003.gguf"}) {
        EXPECT_TRUE(stdfs::exists(models() / file)) << file;
        EXPECT_FALSE(stdfs::exists(models() / (std::string(file) + ".part"))) << file;
    }
    // The model's record is kept under its first piece, even though that piece was there before
    // the download.
    EXPECT_EQ(
        value("POST", "/api/local/models/meta", R"({"file":"big-00001-of-00003.gguf"})")["origin"]["source"]
            .as_string(),
        "hub");
}

// Shows that a second request for the same picture part is turned away while the first one runs,
// and that the refusal does not harm the first.
TEST_F(LocalStreams, TwoPicturePartsOfOneModelAtOnce)
{
    start();
    m_hub.file("unsloth/Qwen3.5-4B-GGUF", "Qwen3.5-4B-Q4_K_M.gguf", gguf_bytes(scratch(), 6000, "Qwen"));
    // The model is kept without its picture part, which is not on the hub yet.
    ASSERT_FALSE(stream("/api/local/models/get", R"({"id":"qwen3.5-4b"})").empty());
    auto const go = std::make_shared<fakes::Signal>();
    // The hub sends 8,000 of the 30,000 bytes and then waits for the signal, which keeps the first
    // download running for as long as the test needs.
    m_hub.held_file(
        "unsloth/Qwen3.5-4B-GGUF", "mmproj-F16.gguf", gguf_bytes(scratch(), 30'000, "Projector"), 8'000, go);
    auto const body = R"({"file":"Qwen3.5-4B-Q4_K_M.gguf"})";

    std::string first_body;
    // The call blocks until its stream ends, so it needs its own thread. Its answer is written
    // there and must not be read before the join.
    std::thread first([&] { first_body = call("POST", "/api/local/models/see-images", body).body; });
    // The catalogue's failed try of the picture part is listed until the first one starts.
    std::string listed;
    // Waits for the running state and not just for an entry, because the list already holds the
    // failed one.
    ASSERT_TRUE(wait_until([&] {
        listed = call("GET", "/api/downloads").body;
        return listed.find(R"("state":"running")") != std::string::npos;
    }));
    // The second reaches its download while the first one's runs: the downloads table refuses it.
    auto const second = stream("/api/local/models/see-images", body);
    // The refusal arrives as an error event in a normal stream, and it comes while the hub still
    // holds back the first download.
    constexpr char REFUSED[] = "the picture part is already downloading; its progress shows on its line";
    EXPECT_EQ(last_text(second), json::to_string(json::Object {{"error", REFUSED}}));

    // The first goes on: paused here, it ends as a paused download does.
    auto const downloads = json::parse(call("GET", "/api/downloads").body).value();
    // One entry is left: the running download has taken the place of the failed try, and the
    // refused request added none.
    ASSERT_EQ(downloads.array().size(), 1U);
    EXPECT_EQ(downloads.array()[0]["state"].as_string(), "running");
    // The key is read from the list, as a client would do it, and handed back unchanged to the
    // pause route.
    std::string const key(downloads.array()[0]["key"].as_string().value_or(""));
    EXPECT_EQ(call("POST", "/api/downloads/pause", json::to_string(json::Object {{"key", key}})).body,
        R"({"ok":true})");
    // The signal comes after the pause is accepted. The other way round, the remaining bytes could
    // arrive and finish the download before the pause was seen.
    go->notify();
    first.join();
    EXPECT_EQ(last_text(events_of(first_body)), json::to_string(json::Object {{"error", PAUSED}}));
    // A picture part is stored under its model's file name in a folder of its own; after the pause
    // nothing may stand there as if it were complete.
    EXPECT_FALSE(stdfs::exists(models() / "image-parts" / "Qwen3.5-4B-Q4_K_M.gguf"));
}

// Follows one download through its whole course: running and listed, paused with its bytes kept,
// then continued by the same request until the file is whole.
TEST_F(LocalStreams, APausedDownloadIsListedThenResumesWhereItStopped)
{
    start();
    auto const content = gguf_bytes(scratch(), 40'000, "Slow");
    auto const go = std::make_shared<fakes::Signal>();
    // No byte comes before `go`, so the download still runs when both pauses reach it (it looks at
    // a pause after each piece it writes); it stops after the first byte.
    m_hub.held_file("o/r", "Slow.gguf", content, 0, go);
    // The body is kept in a variable because the resume is nothing but the same request sent
    // again.
    auto const body = fmt::format(R"({{"url":"{}","file":"Slow.gguf","size_bytes":{},"repo":"o/r"}})",
        library("o/r", "Slow.gguf"), content.size());

    std::string first_body;
    std::thread first([&] { first_body = call("POST", "/api/local/models/get-url", body).body; });
    std::string text;
    json::Value listed;
    // Polls until the download shows up, since the thread may not have reached the node yet. The
    // raw text is kept beside the parsed value because the order of the fields is checked on it.
    ASSERT_TRUE(wait_until([&] {
        text = call("GET", "/api/downloads").body;
        listed = json::parse(text).value_or(json::Value());
        return listed.is_array() && !listed.array().empty();
    }));
    ASSERT_EQ(listed.array().size(), 1U) << text;
    auto const& entry = listed.array()[0];
    // The entry is written in the order of its record's fields.
    EXPECT_TRUE(text.starts_with(R"([{"key":"Slow.gguf.part","label":"Downloading Slow","completed":)"))
        << text;
    EXPECT_EQ(entry["total"].as_u64(), content.size());
    EXPECT_EQ(entry["state"].as_string(), "running");
    EXPECT_EQ(json::to_string(entry["error"]), "null");

    // The same running download asked twice: both are taken while it still runs.
    EXPECT_EQ(call("POST", "/api/downloads/pause", R"({"key":"Slow.gguf.part"})").body, R"({"ok":true})");
    EXPECT_EQ(call("POST", "/api/downloads/pause", R"({"key":"Slow.gguf.part"})").body, R"({"ok":true})");
    // Pausing a key that is not running answers false and leaves the running download alone.
    EXPECT_EQ(call("POST", "/api/downloads/pause", R"({"key":"Other.gguf.part"})").body, R"({"ok":false})");
    go->notify();
    first.join();
    EXPECT_EQ(last_text(events_of(first_body)), json::to_string(json::Object {{"error", PAUSED}}));
    // A paused download leaves the list; what remains of it is the partial file on disk.
    EXPECT_EQ(call("GET", "/api/downloads").body, "[]");
    auto const part = models() / "Slow.gguf.part";
    ASSERT_TRUE(stdfs::exists(part));
    // The size must lie strictly between nothing and the whole file, or the request that follows
    // would not be a real resume.
    auto const kept = stdfs::file_size(part);
    EXPECT_GT(kept, 0U);
    EXPECT_LT(kept, content.size());
    EXPECT_FALSE(stdfs::exists(models() / "Slow.gguf"));

    // The same request again carries on from the kept bytes.
    auto const events = stream("/api/local/models/get-url", body);
    EXPECT_EQ(last_text(events), R"({"done":true,"status":"Slow is ready"})");
    // Comparing all the bytes proves that the two halves meet at the right place, which a check of
    // the size alone would not show.
    EXPECT_EQ(get(models() / "Slow.gguf"), content);
    EXPECT_FALSE(stdfs::exists(part));
    auto const requests = m_hub.requests();
    ASSERT_FALSE(requests.empty());
    // The open range asks for everything from the first missing byte: with N bytes kept, numbered
    // 0 to N-1, it begins at N.
    EXPECT_EQ(requests.back().header("range").value_or(""), fmt::format("bytes={}-", kept));
    EXPECT_EQ(call("GET", "/api/downloads").body, "[]");
}

// The library download of Cut.gguf from the hub at `base`.
std::string cut_body(std::string const& base, std::size_t size)
{
    // Takes the base as an argument because the test below uses three different hubs.
    return fmt::format(
        R"({{"url":"{}/o/r/resolve/main/Cut.gguf","file":"Cut.gguf","size_bytes":{},"repo":"o/r"}})", base,
        size);
}

// A node killed outright in the middle of a download: the next start carries on from the bytes on
// disk when the file is the same, and starts over when the server now has another file.
TEST_F(LocalStreams, ADownloadCutByAKillResumesOrStartsOverOnTheNextStart)
{
    // The path is the same for each node started in this test, so a later one finds what the
    // killed one left.
    auto const part = models() / "Cut.gguf.part";
    auto const content = gguf_bytes(scratch(), 40'000, "Cut");
    // Starts the download from a hub that holds it after 10,000 bytes, and kills the node there.
    auto const kill_during = [&](fakes::FakeHub& hub) {
        auto const go = std::make_shared<fakes::Signal>();
        // Stopping the hub at a fixed 10,000 bytes makes the kill land at a known place, so the
        // range asked for afterwards can be compared exactly.
        hub.held_file("o/r", "Cut.gguf", content, 10'000, go);
        start_node({}, {{"QLM_BASE_HUB", hub.base()}});
        http::Headers headers;
        headers.add("content-type", "application/json");
        // Its answer never comes: the node is gone before it.
        std::thread first([url = m_node->url("/api/local/models/get-url"), headers,
                              body = cut_body(hub.base(), content.size())] {
            // The node is gone before it answers: the send's outcome does not matter.
            (void)http::send({.method = "POST", .url = url, .headers = headers, .body = body});
        });
        // Waits for the bytes to be on disk and not merely sent, since only those survive the
        // kill.
        EXPECT_TRUE(wait_until([&] { return stdfs::exists(part) && stdfs::file_size(part) == 10'000; }));
        // SIGKILL cannot be caught, so the node gets no chance to tidy up or to note where it was.
        m_node->signal(SIGKILL);
        EXPECT_TRUE(m_node->wait_exit());
        // The hub is released only once the node is gone, so no byte beyond the 10,000 can reach
        // the partial file.
        go->notify();
        first.join();
    };

    // The same file: the next start continues it.
    kill_during(m_hub);
    start();
    auto const resumed = stream("/api/local/models/get-url", cut_body(m_hub.base(), content.size()));
    // Checks only that the event begins with done, leaving the wording of the status open.
    EXPECT_EQ(last_text(resumed).find(R"({"done":true)"), 0U) << last_text(resumed);
    EXPECT_EQ(get(models() / "Cut.gguf"), content);
    // The last request began at byte 10,000, so the new node used what the killed one had left on
    // disk.
    EXPECT_EQ(m_hub.requests().back().header("range").value_or(""), "bytes=10000-");
    EXPECT_FALSE(stdfs::exists(part));

    // Cut again, and the library now holds another file under the name.
    stdfs::remove(models() / "Cut.gguf");
    fakes::FakeHub before;
    kill_during(before);
    // The new file is longer than the 10,000 bytes kept, so the range asked for lies within it.
    // Simply adding the rest would give a file of the right size, 30,000 bytes, with the wrong
    // beginning; only comparing the content shows the difference.
    auto const changed = gguf_bytes(scratch(), 30'000, "Changed");
    fakes::FakeHub after;
    after.file("o/r", "Cut.gguf", changed);
    start_node({}, {{"QLM_BASE_HUB", after.base()}});
    auto const over = stream("/api/local/models/get-url", cut_body(after.base(), changed.size()));
    EXPECT_EQ(last_text(over).find(R"({"done":true)"), 0U) << last_text(over);
    EXPECT_EQ(get(models() / "Cut.gguf"), changed) << "never the old file's beginning with the new one's end";
    auto const asked = after.requests();
    ASSERT_FALSE(asked.empty());
    // The node still asks to continue first, so it did not give up the kept bytes before it had
    // contacted the hub.
    EXPECT_EQ(asked.front().header("range").value_or(""), "bytes=10000-");
}

// Everything the two hosts serve is prepared before the node starts. The archives are real ones,
// so downloading, checking and unpacking all take place.
TEST_F(LocalStreams, TheRuntimeAndNodeJsAreInstalled)
{
    // The llama.cpp build the download service names, from the release host.
    auto const tree = scratch() / "llama";
    put(tree / "llama-b11669" / "llama-server", "#!/bin/sh\nexit 0\n");
    test_support::write_tar(scratch() / "llama.tar.gz", tree);
    m_host.add_llama_release(
        "b11669", "llama-b11669-bin-ubuntu-vulkan-x64.tar.gz", get(scratch() / "llama.tar.gz"));
    m_host.set_version_document(R"({"runtime_build":"b11669"})");

    // Node.js: the first long-term release of the index, checked against its published sum.
    auto const node_tree = scratch() / "node";
    auto const node = node_tree / "node-v22.30.0-linux-x64" / "bin" / "node";
    put(node, "#!/bin/sh\necho v22.30.0\n");
    // The archive keeps file modes, so the program must be executable before it is packed.
    stdfs::permissions(node, stdfs::perms::owner_all);
    // The J option packs with xz, to match the .tar.xz name the archive is served under.
    test_support::write_tar(scratch() / "node.tar.xz", node_tree, {"-cJf"});
    auto const archive = get(scratch() / "node.tar.xz");
    m_host.add_file(
        "/index.json", R"([{"version":"v24.1.0","lts":false},{"version":"v22.30.0","lts":"Jod"}])");
    m_host.add_file("/v22.30.0/node-v22.30.0-linux-x64.tar.xz", archive);
    // The sum is worked out from the very archive that is served and written as a sums file has
    // it: the hex digest, two blanks, the file name.
    m_host.add_file("/v22.30.0/SHASUMS256.txt",
        encoding::hex_encode(crypto::sha256(archive)) + "  node-v22.30.0-linux-x64.tar.xz\n");

    // The address of the account service goes into the configuration, not the environment; through
    // it the node learns which runtime build to get.
    start("[account]\nservice_url = \"" + m_host.account_service_url() + "\"\n");
    auto events = stream("/api/local/runtime/install");
    EXPECT_EQ(last_text(events), R"({"done":true,"status":"Text model runtime ready"})");
    events = stream("/api/runtime/install", R"({"component":"node"})");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(json::to_string(events.front()), R"({"status":"Finding the current Node.js release"})");
    EXPECT_EQ(last_text(events), R"({"done":true,"status":"Node.js ready"})");

    // The finished Node.js download is gone: nothing reads as still downloading.
    std::string parts;
    auto const runtime = value("GET", "/api/runtime");
    // Writes each component as id, installed, version and downloading. A missing downloading flag
    // is read as true, so it would show up as a mismatch and not pass for a finished download.
    for (auto const& component : runtime["components"].array())
        parts += fmt::format("{}:{}:{}:{};", component["id"].string(),
            component["installed"].as_bool().value_or(false), component["version"].string(),
            component["downloading"].as_bool().value_or(true));
    EXPECT_EQ(parts,
        "llama:true:b11669 vulkan:false;node:true:v22.30.0:false;uv:false::false;engine:false::false;");
    EXPECT_FALSE(stdfs::exists(m_dir.path() / "data" / "runtime" / "node.part"));
    // The version joins the build number with the variant, vulkan, that the name of the archive
    // carries.
    EXPECT_EQ(value("GET", "/api/local")["runtime"]["version"].as_string(), "b11669 vulkan");
    // One request for the release archive was enough; installing Node.js afterwards did not fetch
    // it again.
    EXPECT_EQ(m_host.requests_for("/ggml-org/llama.cpp/releases/download/"), 1U);
}

TEST_F(LocalStreams, LoadingAFileOfThisComputerAndFindingModelFiles)
{
    start();
    auto const picked = home() / "picked";
    // Three files with different fates: a real model, a file in a deeper folder with its ending in
    // capitals, and a text file that must not be found.
    put(picked / "Tiny.gguf", gguf_bytes(scratch(), 3000, "Tiny"));
    put(picked / "deeper" / "Other.GGUF", "x");
    put(picked / "notes.txt", "x");

    auto const events = stream("/api/load-file", R"({"what":"model-file","path":"~/picked/Tiny.gguf"})");
    ASSERT_FALSE(events.empty());
    // The load's own last word ends the stream; its sentence is not sent a second time.
    EXPECT_EQ(events.back()["done"].as_bool(), true) << last_text(events);
    // Counts the done events over the whole stream, because looking at the last one would not
    // reveal an earlier duplicate.
    std::size_t done = 0;
    for (auto const& event : events)
        done += event["done"].as_bool().value_or(false) ? 1 : 0;
    EXPECT_EQ(done, 1U);
    // The bytes are compared with the source, which is still in its folder after the load.
    EXPECT_EQ(get(models() / "Tiny.gguf"), get(picked / "Tiny.gguf"));

    auto found = value("POST", "/api/models/find-gguf", R"({"dir":"~/picked"})");
    // A map makes the comparison independent of the order in which the folders are walked.
    std::map<std::string, std::uint64_t> sizes;
    for (auto const& file : found.array())
        sizes[std::string(file["path"].string())] = file["size"].as_u64().value_or(0);
    // Other.GGUF holds a single byte and is listed all the same: files are found by their ending,
    // in either case and at any depth, and not by their content.
    EXPECT_EQ(sizes,
        (std::map<std::string, std::uint64_t> {
            {(picked / "Tiny.gguf").string(), 3000}, {(picked / "deeper" / "Other.GGUF").string(), 1}}));
    // A folder that does not exist gives an empty list and no error, and the path of a single file
    // works like a folder holding just that file.
    run({
        {"a folder that is not there", "POST", "/api/models/find-gguf", R"({"dir":"~/none"})", 200, "[]"},
        {"one file named", "POST", "/api/models/find-gguf", R"({"dir":"~/picked/deeper/Other.GGUF"})", 200,
            json::to_string(json::Array {
                json::Object {{"path", (picked / "deeper" / "Other.GGUF").string()}, {"size", 1}}})},
        {"no folder", "POST", "/api/models/find-gguf", "{}", 422, "*"},
    });
}

// Pins the outline of the answer, with exact values only where they do not depend on the machine.
TEST_F(LocalStreams, TheMediaCatalogue)
{
    // Only two of the five kinds of model are chosen here, so the answer below must show null for
    // the other three.
    start("[media]\nimage_model = \"flux-schnell\"\nhearing_model = \"small\"\n");
    auto catalogue = value("GET", "/api/media/catalog");
    std::string keys;
    // Joining the names in order pins the full set of members, so adding or dropping one fails
    // here.
    for (auto const& [key, member] : catalogue.object())
        keys += key.str() + ",";
    EXPECT_EQ(keys,
        "chosen,cloud,engine_build_ok,engine_current,engine_installed,engine_parts,free_disk_bytes,"
        "hearing,hf_key,hw,models,speech,voices,");
    EXPECT_EQ(json::to_string(catalogue["chosen"]),
        R"({"hearing":"small","image":"flux-schnell","music":null,"video":null,"voice":null})");
    // The long number is 0.08 held as a 32-bit float and written out with the precision of a
    // double.
    EXPECT_EQ(json::to_string(catalogue["hearing"].array()[0]),
        R"({"id":"tiny","label":"Tiny — fastest, rough","size_gb":0.07999999821186066})");
    EXPECT_EQ(catalogue["hearing"].array().size(), 5U);
    EXPECT_EQ(catalogue["free_disk_bytes"].as_u64(), 0U);
    EXPECT_EQ(catalogue["engine_installed"].as_bool(), false);
    EXPECT_EQ(json::to_string(catalogue["engine_parts"]), "[]");
    EXPECT_EQ(catalogue["hf_key"].as_bool(), false);
    // The memory size belongs to the machine that runs the test, so it only has to be above zero.
    EXPECT_GT(catalogue["hw"]["ram_gb"].as_f64().value_or(0), 0.0);
    EXPECT_TRUE(catalogue["speech"].is_object());

    // A stored library key shows at the next call: nothing of the answer is kept.
    ASSERT_EQ(call("POST", "/api/secrets", R"({"name":"huggingface_token","value":"hf_x"})").status, 200);
    EXPECT_EQ(value("GET", "/api/media/catalog")["hf_key"].as_bool(), true);
}

} // namespace

} // namespace local_streams_test
