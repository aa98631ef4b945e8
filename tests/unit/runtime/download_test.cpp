/*
 * Runs the resumable download against a scripted local server and checks three things together:
 * the bytes in the part file, the requests the server saw, and the events and table entry a user
 * interface would read. A download continues from the length of the part file, tries again up to
 * three times after passing faults, and starts from zero when the file on the server is no longer
 * the same one. Success and a pause remove the entry from the process-wide table; failure leaves
 * it there with its error.
 */
#include "core/runtime/runtime.hpp"

#include "core/downloads/downloads.hpp"
#include "core/json/json.hpp"

#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <future>
#include <thread>

namespace qlm::runtime {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHeaders;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::RecordedRequest;
using fakes::Signal;
using test_support::get;
using test_support::put;
using test_support::TempDir;

// Bytes that show where in the file they belong.
std::string content_of(std::size_t size, char seed = 'a')
{
    // Steps of 7 through 26 letters visit each letter before repeating, and i / 251 shifts the
    // pattern by one every 251 bytes. With seed 'a', bytes 0 and 1 are 'a' and 'h'; byte 251 is
    // 'q' where the unshifted pattern gives 'p'. Bytes written at the wrong offset therefore
    // rarely match by chance. Seed 'A' gives capitals, which differ from the default in every
    // position.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return bytes;
}

// A server that honours ranges of `content`, as a file server does.
FakeReply ranged(std::string const& content, RecordedRequest const& request, FakeHeaders headers = {})
{
    // Understands only the open form "bytes=1000-": the number after the prefix is parsed up to
    // the dash, and the answer runs to the end of the content. For 5000 bytes that gives "bytes
    // 1000-4999/5000" and 4000 bytes of body. An offset past the end makes substr throw. If-Range
    // is not looked at, so the caller of the download has to notice a changed file by itself.
    auto range = request.header("range");
    if (!range)
        return {200, content, headers};
    auto from = std::stoull(range->substr(std::string_view("bytes=").size()));
    headers.emplace_back(
        "content-range", fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
    return {206, content.substr(from), headers};
}

// The retry event of the model's download.
std::string retry_text(std::string const& reason, int retry)
{
    // Doubled braces are how fmt writes a single one. The reason is pasted in without JSON
    // escaping, so it must contain no quotes or backslashes.
    return fmt::format("{{\"status\":\"Downloading the model: {}; trying again ({} of 3)\"}}", reason, retry);
}

// Each test scripts the server, calls download() and then looks at the part file, the requests and
// the events. Download runs on the calling thread unless a test wraps it in std::async. The part
// file's name doubles as the key in the downloads table, so a name taken from the running test
// keeps an entry left by a failed download out of the other tests' way.
class Downloading : public ::testing::Test {
protected:
    // Every test has its own key: the downloads table belongs to the process.
    std::filesystem::path part() const
    {
        return dir.path()
            / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".part");
    }
    std::string key() const { return part().filename().string(); }
    std::string host() const { return fmt::format("127.0.0.1:{}", server.port()); }

    // An expected size of 0 means that the size is not known beforehand, so the server's answer
    // alone decides when the file is complete.
    Result<> download(std::uint64_t expected_size = 0, std::string path = "/files/model.bin")
    {
        return download_resumable({.url = server.url(path),
                                      .part_path = part(),
                                      .label = "Downloading the model",
                                      .expected_size = expected_size},
            channel.sender, waits);
    }

    // The events offered so far, as compact JSON.
    std::vector<std::string> events()
    {
        // Takes what is already in the channel without waiting, and removes it. A second call
        // returns only newer events, so a test that needs both progress and retries must not call
        // events() and retry_events() for the same run.
        std::vector<std::string> texts;
        while (auto event = channel.receiver.recv_for(0s))
            texts.push_back(json::to_string(*event));
        return texts;
    }

    std::vector<std::string> retry_events()
    {
        std::vector<std::string> texts;
        for (auto& text : events())
            if (text.find("trying again") != std::string::npos)
                texts.push_back(std::move(text));
        return texts;
    }

    // Declared first and so destroyed last: the server and its threads are gone before the folder
    // is removed.
    TempDir dir;
    // What a gated body waits for: the server's thread may still be sending a paused body when the
    // test ends, so these outlive the server.
    Signal first, second;
    FakeHttpServer server;
    // Nothing receives while a download runs on the test's own thread, so the channel has to have
    // room for the events of a whole run.
    BoundedChannel<json::Value> channel = make_channel<json::Value>(10'000);
    // Retries follow almost at once, while the long stall limit keeps a slow machine from being
    // mistaken for a silent server.
    DownloadWaits waits {.stall = 30s, .retry_step = 1ms};
};

TEST_F(Downloading, ContinuesAPartialFileWithARange)
{
    auto content = content_of(5000);
    put(part(), content.substr(0, 1000));
    // The 1000 bytes on disk make the download ask for "bytes=1000-" and append the 4000 that
    // follow.
    server.on("GET", "/files/model.bin").handle([&](auto const& request) {
        return ranged(content, request);
    });
    ASSERT_TRUE(download());
    EXPECT_EQ(get(part()), content);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("range"), "bytes=1000-");
    EXPECT_EQ(requests[0].header("user-agent"), "quillmere");
    // Completed counts the bytes that were on disk before the call as well, so it ends at 5000 and
    // not at 4000.
    EXPECT_EQ(events().back(), R"({"completed":5000,"status":"Downloading the model","total":5000})");
    EXPECT_FALSE(downloads::get(key())) << "success removes the entry";
}

TEST_F(Downloading, TakesTheTotalFromTheLengthWithoutAContentRange)
{
    auto content = content_of(5000);
    put(part(), content.substr(0, 1000));
    // With no content-range to read, the total is the offset plus the length of this answer: 1000
    // + 4000 = 5000.
    server.on("GET", "/files/model.bin").reply(206, content.substr(1000));
    ASSERT_TRUE(download());
    EXPECT_EQ(get(part()), content);
    EXPECT_EQ(events().back(), R"({"completed":5000,"status":"Downloading the model","total":5000})");
}

TEST_F(Downloading, StartsOverWhenTheServerIgnoresTheRange)
{
    auto content = content_of(3000);
    // These bytes do not belong to the file, so any that survive show that a 200 answer was
    // appended instead of written from the start.
    put(part(), std::string(1000, 'x'));
    server.on("GET", "/files/model.bin").reply(200, content);
    ASSERT_TRUE(download());
    EXPECT_EQ(get(part()), content);
    EXPECT_EQ(server.requests().at(0).header("range"), "bytes=1000-");
}

TEST_F(Downloading, ResumesTheSameFileOnlyThroughItsValidator)
{
    auto content = content_of(4000);
    // The first answer breaks off halfway; the retry must ask for the rest of that same file.
    server.on("GET", "/files/model.bin")
        .reply(200, content, {{"etag", "\"v1\""}, {"last-modified", "Tue, 01 Dec 2026 10:00:00 GMT"}})
        .then_drop()
        .handle([&](auto const& request) { return ranged(content, request); });
    ASSERT_TRUE(download());
    EXPECT_EQ(get(part()), content);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The drop comes after half the body, 2000 of 4000 bytes. Of the two validators the strong
    // entity tag is sent back, not the date.
    EXPECT_EQ(requests[1].header("range"), "bytes=2000-");
    EXPECT_EQ(requests[1].header("if-range"), "\"v1\"");
    auto retries = retry_events();
    ASSERT_EQ(retries.size(), 1u);
    // The text in the brackets describes the network error and can vary, so only the parts around
    // it are compared.
    EXPECT_NE(retries[0].find("Downloading the model: the connection dropped ("), std::string::npos)
        << retries[0];
    EXPECT_NE(retries[0].find("; trying again (1 of 3)"), std::string::npos) << retries[0];
}

// A server that ignores If-Range answers a resume of a changed file with the new file's bytes: they
// are never appended to the old file's beginning, the download starts over instead.
TEST_F(Downloading, ARangeOfAChangedFileStartsOverAlsoWhenTheServerIgnoresIfRange)
{
    // The first headers come with the answer that breaks off, the later ones with the answer to
    // the resume. A differing validator or total size means a changed file. A tag that is merely
    // absent from the second answer does not, and a weak tag leaves the decision to the date.
    struct Case {
        char const* name;
        FakeHeaders first;
        FakeHeaders later;
        std::size_t later_size;
        bool changed;
    };
    std::string const day1 = "Tue, 01 Dec 2026 10:00:00 GMT";
    std::string const day2 = "Wed, 02 Dec 2026 10:00:00 GMT";
    std::vector<Case> const cases {
        {"another entity tag", {{"etag", "\"v1\""}}, {{"etag", "\"v2\""}}, 4000, true},
        {"another date", {{"last-modified", day1}}, {{"last-modified", day2}}, 4000, true},
        {"a weak tag and another date", {{"etag", "W/\"a\""}, {"last-modified", day1}},
            {{"etag", "W/\"a\""}, {"last-modified", day2}}, 4000, true},
        {"another size, no validator", {}, {}, 5000, true},
        {"another size, the same tag", {{"etag", "\"v1\""}}, {{"etag", "\"v1\""}}, 5000, true},
        {"the same tag and size", {{"etag", "\"v1\""}}, {{"etag", "\"v1\""}}, 4000, false},
        {"the range answer without its tag", {{"etag", "\"v1\""}}, {}, 4000, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row uses the same part path, so the file of the previous row has to go or the
        // first request would already carry a range.
        std::filesystem::remove(part());
        auto const before = content_of(4000, 'a');
        // The changed file is in capitals and the old one in small letters, so a join of the two
        // could not equal either.
        auto const after = c.changed ? content_of(c.later_size, 'A') : before;
        // A server for each row keeps its script and its request count apart from the others;
        // inside the loop the name hides the fixture's host().
        FakeHttpServer host;
        host.on("GET", "/files/model.bin")
            .reply(200, before, c.first)
            .then_drop()
            .handle([&](auto const& request) { return ranged(after, request, c.later); });
        // Empties the channel of the last case's events; they are not checked here.
        (void)events();
        EXPECT_TRUE(download_resumable(
            {.url = host.url("/files/model.bin"), .part_path = part(), .label = "Downloading the model"},
            channel.sender, waits));
        EXPECT_EQ(get(part()), after) << "never two files joined";
        auto const requests = host.requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[1].header("range"), "bytes=2000-");
        // A changed file takes three requests: the one that drops at 2000 bytes, the resume whose
        // answer is rejected, and a fresh start without a range. The drop was retry 1, so the
        // change is reported as retry 2. An unchanged file is done after the second request.
        if (c.changed) {
            EXPECT_EQ(requests.size(), 3u);
            EXPECT_FALSE(requests.back().header("range")) << "started over";
            EXPECT_EQ(retry_events().back(), retry_text(FILE_CHANGED, 2));
        } else {
            EXPECT_EQ(requests.size(), 2u);
        }
    }
}

TEST_F(Downloading, ValidatorFallsBackToTheDateAndIsReplacedByEachNewStart)
{
    auto content = content_of(4000);
    // Three answers: the first leaves a weak tag and a date, the second ignores the range and
    // starts over with no validator at all, the third serves the rest.
    server.on("GET", "/files/model.bin")
        .reply(200, content, {{"etag", "W/\"weak\""}, {"last-modified", "Tue, 01 Dec 2026 10:00:00 GMT"}})
        .then_drop()
        .reply(200, content) // a start without any validator
        .then_drop()
        .handle([&](auto const& request) { return ranged(content, request); });
    ASSERT_TRUE(download());
    EXPECT_EQ(get(part()), content);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("if-range"), "Tue, 01 Dec 2026 10:00:00 GMT") << "a weak tag never matches";
    // The second answer was dropped after 2000 bytes too. A range from 2000 and not 4000 shows
    // that the file was emptied before that answer was written.
    EXPECT_EQ(requests[2].header("range"), "bytes=2000-");
    EXPECT_FALSE(requests[2].header("if-range")) << "the second start left no validator";
}

TEST_F(Downloading, ARangeFromElsewhereDropsTheFileAndStartsAgain)
{
    auto content = content_of(5000);
    put(part(), std::string(1000, 'x'));
    // The download asked for byte 1000 but is offered a range from byte 0. Appending it would
    // corrupt the file, so the status 206 alone is not enough: the start of the range has to
    // match.
    server.on("GET", "/files/model.bin")
        .reply(206, content, {{"content-range", "bytes 0-4999/5000"}})
        .handle([&](auto const& request) { return ranged(content, request); });
    ASSERT_TRUE(download());
    EXPECT_EQ(get(part()), content);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // With the old bytes dropped there is nothing to continue, so the second request asks for the
    // whole file.
    EXPECT_FALSE(requests[1].header("range"));
    EXPECT_EQ(retry_events(), std::vector<std::string> {retry_text(FILE_CHANGED, 1)});
}

TEST_F(Downloading, RefusedRangeStartsOverUnlessTheFileIsComplete)
{
    auto content = content_of(2000);
    put(part(), content.substr(0, 700));
    // A refused range with 700 bytes on disk and no expected size gives no proof that the file is
    // complete, so it is dropped and fetched again.
    server.on("GET", "/files/model.bin").reply(416).handle([&](auto const& request) {
        return ranged(content, request);
    });
    ASSERT_TRUE(download());
    EXPECT_EQ(get(part()), content);
    EXPECT_FALSE(server.requests().at(1).header("range"));
    EXPECT_EQ(retry_events(), std::vector<std::string> {retry_text(FILE_CHANGED, 1)});

    // With the expected size reached the file is complete as it is: no body, no end event.
    server.on("GET", "/files/other.bin").reply(416);
    // Empties the channel of the earlier events; they are not checked here.
    (void)events();
    // The part file still holds the 2000 bytes of the run above, as the path depends on the test
    // and not on the address. Here the same 416 means that nothing is left to fetch.
    ASSERT_TRUE(download(2000, "/files/other.bin"));
    EXPECT_EQ(get(part()), content);
    EXPECT_EQ(server.requests().at(2).header("range"), "bytes=2000-");
    EXPECT_EQ(events(), std::vector<std::string> {});
}

TEST_F(Downloading, BusyServersAreAskedAgain)
{
    auto content = content_of(1000);
    // Two kinds of busy answer use up all three retries; the fourth request is the last that could
    // succeed.
    server.on("GET", "/files/model.bin").reply(429).reply(503).reply(503).reply(200, content);
    ASSERT_TRUE(download());
    EXPECT_EQ(get(part()), content);
    auto const h = host();
    EXPECT_EQ(retry_events(),
        (std::vector<std::string> {
            retry_text(h + " answered 429", 1),
            retry_text(h + " answered 503", 2),
            retry_text(h + " answered 503", 3),
        }));
}

TEST_F(Downloading, GivesUpAfterThreeRetries)
{
    server.on("GET", "/files/model.bin").reply(503);
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), host() + " answered 503");
    // One first try and three retries. The single scripted answer serves all four, as the fake
    // server repeats the last step of its script.
    EXPECT_EQ(server.requests().size(), 4u);
    // Unlike success, failure keeps the entry, so that the error can still be shown after the call
    // has returned.
    auto entry = downloads::get(key());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->progress.state, "failed");
    EXPECT_EQ(entry->progress.error, host() + " answered 503");
}

TEST_F(Downloading, AServerThatCannotBeReachedIsTriedAgain)
{
    std::string url;
    {
        // The server lives just long enough to lend a port; once the block ends nothing listens
        // there and connecting fails.
        FakeHttpServer gone;
        url = gone.url("/files/model.bin");
    }
    auto result = download_resumable(
        {.url = url, .part_path = part(), .label = "Downloading the model"}, channel.sender, waits);
    ASSERT_FALSE(result);
    auto const reach = "could not reach " + url_host(url) + " (";
    // A search limited to position 0 is a test for the beginning of the message; the cause in the
    // brackets comes from the system.
    EXPECT_EQ(result.error().message().rfind(reach, 0), 0u) << result.error().message();
    auto retries = retry_events();
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_NE(retries[2].find(reach), std::string::npos) << retries[2];
    // No answer ever arrived, so no empty part file may be left behind to look like a started
    // download.
    EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(Downloading, AMissingFileIsNotAskedForAgain)
{
    server.on("GET", "/files/model.bin").reply(404);
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), host() + " answered 404 for model.bin");
    // Asking again would not help with a 404, so it ends the call at once, in contrast to 429 and
    // 503.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(retry_events().empty());
    EXPECT_EQ(downloads::get(key())->progress.error, host() + " answered 404 for model.bin");
}

TEST_F(Downloading, ASilentServerIsLeftAfterTheStallLimit)
{
    // Each of the four tries runs into this limit, so the test takes a little under a second in
    // waits.
    waits.stall = 200ms;
    server.on("GET", "/files/model.bin")
        .stream(200,
            [](std::stop_token const& stop) -> std::optional<std::string> {
                // Nobody notifies this signal. The stop token lets the server shut down without
                // sitting out the 60 seconds.
                Signal never;
                // Waited on only to hold the answer open; whether the stop or the time came first, nothing
                // follows.
                (void)never.wait(stop, 60s);
                return std::nullopt;
            },
            {{"content-length", "100"}});
    auto result = download();
    ASSERT_FALSE(result);
    // The wording is fixed and does not follow the limit, which is why it speaks of a minute after
    // 200 milliseconds.
    EXPECT_EQ(result.error().message(), "nothing arrived for a minute");
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(retry_events().size(), 3u);
    EXPECT_EQ(downloads::get(key())->progress.state, "failed");
}

TEST_F(Downloading, ABodyThatEndsTooSoonIsContinued)
{
    auto content = content_of(1000);
    // The first answer announces no length and ends by closing, so by itself it looks complete.
    // Only the expected size of 1000 shows that 500 bytes are lacking.
    server.on("GET", "/files/model.bin")
        .reply(200, content.substr(0, 500))
        .close_delimited()
        .handle([&](auto const& request) { return ranged(content, request); });
    ASSERT_TRUE(download(1000));
    EXPECT_EQ(get(part()), content);
    EXPECT_EQ(server.requests().at(1).header("range"), "bytes=500-");
    EXPECT_EQ(retry_events(), std::vector<std::string> {retry_text("the connection closed early", 1)});
}

TEST_F(Downloading, AnOpenTotalIsTheBytesReceived)
{
    // Reporting without a pause between events makes the state before the end visible. While the
    // length is unknown the total is 0; once the body has ended it becomes the number of bytes
    // received, 6.
    waits.report_every = 0ms;
    server.on("GET", "/files/model.bin").stream(200, {"abc", "def"}, 5ms).close_delimited();
    ASSERT_TRUE(download());
    auto all = events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_NE(all.front().find(R"("total":0)"), std::string::npos) << all.front();
    EXPECT_EQ(all.back(), R"({"completed":6,"status":"Downloading the model","total":6})");
}

TEST_F(Downloading, AFullDiskFailsWithoutRetrying)
{
    server.on("GET", "/files/model.bin").reply(200, content_of(50'000));
    Result<> result;
    {
        // Writing past 10,000 bytes fails with "File too large", which stands in for a full disk.
        // The block lifts the limit before the checks run, so it covers nothing but the download.
        test_support::FileSizeLimit limit(10'000);
        result = download();
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "could not write to the disk (writing: File too large)");
    // Another try would meet the same disk, so a write error is final and there is just one
    // request.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(downloads::get(key())->progress.state, "failed");
}

TEST_F(Downloading, APartialFileThatCannotBeOpenedIsAFinalError)
{
    // A folder under the part file's name cannot be opened for writing, whatever rights the test
    // runs with.
    std::filesystem::create_directories(part());
    server.on("GET", "/files/model.bin").reply(200, "x");
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().rfind("could not write " + part().string() + " (", 0), 0u)
        << result.error().message();
}

// Piece one waits for `first`, piece two for `second`: the test decides when bytes move.
fakes::PieceSource gated(std::string one, std::string two, Signal& first, Signal& second)
{
    // The pieces are copied into the closure, but the signals are held by reference and must
    // outlive the server that calls it. The counter needs a mutable lambda. A stop while waiting
    // ends the body early, and the third call ends it normally.
    return [one, two, &first, &second, calls = 0](
               std::stop_token const& stop) mutable -> std::optional<std::string> {
        switch (calls++) {
        case 0: return first.wait(stop) ? std::optional(one) : std::nullopt;
        case 1: return second.wait(stop) ? std::optional(two) : std::nullopt;
        default: return std::nullopt;
        }
    };
}

TEST_F(Downloading, APauseKeepsWhatArrivedAndTheNextCallContinues)
{
    auto content = content_of(3000);
    server.on("GET", "/files/model.bin")
        .stream(200, gated(content.substr(0, 1000), content.substr(1000), first, second),
            {{"content-length", "3000"}, {"etag", "\"p1\""}})
        .handle([&](auto const& request) { return ranged(content, request); });
    auto running = std::async(std::launch::async, [&] { return download(); });
    // The request reaching the server proves that the download has its table entry, without which
    // there would be nothing to pause.
    ASSERT_TRUE(server.wait_for_requests(1));
    ASSERT_TRUE(downloads::request_pause(key()));
    // The pause is already asked for when the first 1000 bytes are let through; they must be kept
    // all the same. The second piece stays held back until the call has returned, so no more than
    // 1000 bytes can have arrived.
    first.notify();
    auto result = running.get();
    second.notify();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrorKind::Cancelled));
    EXPECT_EQ(result.error().message(), "Paused. It carries on from where it stopped when you press Resume.");
    EXPECT_FALSE(downloads::get(key())) << "a pause leaves no entry";
    EXPECT_EQ(get(part()), content.substr(0, 1000));

    ASSERT_TRUE(download());
    EXPECT_EQ(get(part()), content);
    // The new call is given the same arguments as the first, so both the offset and the entity tag
    // must have outlasted the paused one. The tag guards against continuing a file that changed
    // during the pause.
    EXPECT_EQ(server.requests().at(1).header("range"), "bytes=1000-");
    EXPECT_EQ(server.requests().at(1).header("if-range"), "\"p1\"");
}

TEST_F(Downloading, ASecondCallForTheSameFileIsRefusedWhileTheFirstRuns)
{
    auto content = content_of(2000);
    server.on("GET", "/files/model.bin")
        .stream(200, gated(content.substr(0, 1000), content.substr(1000), first, second),
            {{"content-length", "2000"}});
    auto running = std::async(std::launch::async, [&] { return download(); });
    ASSERT_TRUE(server.wait_for_requests(1));
    // Folder, address and label differ, only the file name is the same: that name is the key by
    // which a running download is recognised.
    auto refused = download_resumable({.url = server.url("/elsewhere"),
                                          .part_path = dir.path() / "other" / key(),
                                          .label = "Downloading Downloading the model"},
        channel.sender, waits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the model is already downloading; its progress shows on its line");
    auto entry = downloads::get(key());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->progress.label, "Downloading the model") << "the running entry is left alone";
    EXPECT_EQ(entry->part_path, part());
    // Both pieces are released only now, so the first download was certainly still running when
    // the second call was refused.
    first.notify();
    second.notify();
    ASSERT_TRUE(running.get());
    EXPECT_EQ(get(part()), content);
    // The refusal comes before any network traffic: /elsewhere was never asked for.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Downloading, AFailedEntryIsReplacedByTheNextCall)
{
    server.on("GET", "/files/model.bin").reply(404).reply(200, "done");
    // Only a running entry blocks its key. The failed one stays visible until the next call takes
    // its place, and success then removes it.
    ASSERT_FALSE(download());
    ASSERT_EQ(downloads::get(key())->progress.state, "failed");
    ASSERT_TRUE(download());
    EXPECT_EQ(get(part()), "done");
    EXPECT_FALSE(downloads::get(key()));
}

TEST(FileSha256, HashesTheBytesOrSaysWhyNot)
{
    TempDir dir;
    put(dir.path() / "abc", "abc");
    // The well-known SHA-256 test value for "abc" ties the result to the standard and to
    // lower-case hex.
    EXPECT_EQ(
        file_sha256(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Three mebibytes of input check that length does not matter to the form of the result: a
    // 32-byte digest is always 64 hex digits.
    put(dir.path() / "big", std::string(3 << 20, 'q'));
    EXPECT_EQ(file_sha256(dir.path() / "big")->size(), 64u);
    auto missing = file_sha256(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

} // namespace
} // namespace qlm::runtime
