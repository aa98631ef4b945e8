/*
 * Runs the cloud side of media making against fake HTTP servers: the image API, the fal.ai queue,
 * and make_cloud, which picks a service by kind. Scoped environment variables point the fal.ai and
 * OpenAI calls at the fakes, and the queue tests that poll use a test clock. Besides the pictures
 * returned, the tests read the requests each fake recorded, to show where the key went and which
 * addresses were left alone. The last fixture needs a network namespace of its own, so that one
 * server can answer at a public and a loopback address.
 */
#include "core/media_make/make.hpp"

#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_media_services.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/scratch.hpp"
#include "tests/unit/media_make/test_pace.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace qlm::media {
namespace {

using fakes::FakeFalQueue;
using fakes::FakeImageApi;
using test_support::ScopedEnv;

// Only the address is set, so the model keeps its default, which shows up as gpt-image-1 in the
// request body checked below.
config::MediaConfig image_service(std::string const& url)
{
    config::MediaConfig media;
    media.images_url = url;
    return media;
}

std::vector<std::string> paths_of(std::vector<fakes::RecordedRequest> const& requests)
{
    std::vector<std::string> paths;
    for (auto const& request : requests)
        paths.push_back(request.path);
    return paths;
}

TEST(AnswerAddresses, OnlyPublicPeersUnlessTheServiceIsOnTheLocalNetwork)
{
    struct Case {
        char const* address;
        bool local;
    };
    Case const cases[] = {
        {"127.0.0.1", true}, {"127.8.9.1", true}, {"10.1.2.3", true}, {"172.16.0.1", true}, {"172.31.255.1", true},
        {"172.32.0.1", false}, {"192.168.1.1", true}, {"169.254.169.254", true}, {"0.0.0.0", true},
        {"100.64.0.1", true}, {"192.0.2.7", false}, {"8.8.8.8", false}, {"::1", true}, {"::", true},
        {"fe80::1", true}, {"fd00::5", true}, {"fc00::1", true}, {"::ffff:127.0.0.1", true},
        {"::ffff:8.8.4.4", false}, {"2001:db8::1", false}, {"[::1]", true}, {"not-a-number", true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_local_network_address(c.address), c.local) << c.address;

    // A service reached on the internet may not send the node to this computer.
    fakes::FakeHttpServer local;
    // The route would answer if it were asked, so the empty request list further down proves that
    // the refusal came before anything was sent.
    local.on("GET", "/secret").reply(200, "node");
    // Left as constructed, a peer counts as one on the internet.
    ServicePeer const public_service;
    auto refused = fetch_answer_address(local.url("/secret"), std::chrono::seconds(5), public_service);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the service named an address on this computer or its local network (127.0.0.1)");
    EXPECT_TRUE(local.requests().empty());
    auto not_web = fetch_answer_address("file:///etc/passwd", std::chrono::seconds(5), public_service);
    ASSERT_FALSE(not_web);
    EXPECT_EQ(not_web.error().message(), "the service named an address that is not http or https: file:///etc/passwd");

    ServicePeer const local_service;
    // The flag sits behind a pointer, so it can be set although the peer itself is const. With it
    // set, the same loopback address that was refused above is fetched.
    local_service.on_local_network->store(true);
    local.on("GET", "/moved").reply(302, "", {{"location", "/secret"}});
    auto moved = fetch_answer_address(local.url("/moved"), std::chrono::seconds(5), local_service);
    ASSERT_TRUE(moved) << moved.error().full_text();
    EXPECT_EQ(moved->status, 302); // never followed
    // The one request is /moved: the refused fetch sent nothing, and the redirect's target was not
    // asked.
    EXPECT_EQ(local.requests().size(), 1U);
}

TEST(ImageService, OneGenerationWithThePicturesInlineOrFetched)
{
    FakeImageApi api;
    api.file("/p/1.png", "fetched-bytes", 404);
    // Four entries give three pictures. The first has neither bytes nor an address and is passed
    // over; the last has both, and its inline bytes win, so the address on port 1 is not tried.
    api.answer(200,
        R"({"data":[{"revised_prompt":"x"},{"b64_json":")" + encoding::base64_encode("inline")
            + R"("},{"url":")" + api.base() + R"(/p/1.png"},{"b64_json":")" + encoding::base64_encode("both")
            + R"(","url":"http://127.0.0.1:1/never"}]})");
    // The two extra slashes must not show up in the request path, which is compared in full below.
    auto media = image_service(api.base() + "//");
    auto made = make_openai_image(media, {}, " a fox ", "640x1024");
    ASSERT_TRUE(made) << made.error().full_text();
    ASSERT_EQ(made->size(), 3U);
    // Six digits, then a number that counts the pictures from 1 and not the entries: the skipped
    // first entry uses up no number.
    std::regex const name("image-[0-9]{6}-([0-9])\\.png");
    std::vector<std::string> const bytes {"inline", "fetched-bytes", "both"};
    for (std::size_t i = 0; i < 3; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match((*made)[i].name, match, name)) << (*made)[i].name;
        EXPECT_EQ(match[1].str(), std::to_string(i + 1));
        EXPECT_EQ((*made)[i].mime, "image/png");
        EXPECT_EQ((*made)[i].bytes, bytes[i]);
    }
    auto const requests = api.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].path, "/v1/images/generations");
    // The keys stand in alphabetical order, and the prompt keeps its outer blanks.
    EXPECT_EQ(requests[0].body,
        R"({"model":"gpt-image-1","n":1,"prompt":" a fox ","response_format":"b64_json","size":"640x1024"})");
    // No secret is set, so neither the generation nor the picture download carries a key.
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_FALSE(requests[1].header("Authorization"));
}

TEST(ImageService, KeysAndRefusals)
{
    config::Secrets const secrets {{"images_api_key", "sk-1"}, {"account_token", "acct"}};
    struct Case {
        std::optional<std::string> secret;
        std::optional<std::string> header;
    };
    // The field holds a reference to a saved secret or the key itself. A reference to a missing
    // name leaves the header out, and so does one to account_token, although that secret is saved:
    // the account's token must not reach an image service.
    Case const cases[] = {
        {std::nullopt, std::nullopt},
        {"secret:images_api_key", "Bearer sk-1"},
        {"secret:missing", std::nullopt},
        {"secret:account_token", std::nullopt},
        {"", "Bearer"}, // "Bearer " and an empty key, its trailing blank dropped on the wire
        {"typed", "Bearer typed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.secret.value_or("(absent)"));
        FakeImageApi api;
        // A refusal is enough here: the request has been recorded by then, and the answer's status
        // and text can be checked in the error.
        api.answer(401, R"({"error":"no"})");
        auto media = image_service(api.base());
        media.images_secret = c.secret;
        // An empty model is sent as it stands here, whereas make_cloud, tested further down, ends
        // up sending gpt-image-1 for an empty one.
        media.images_model = "";
        EXPECT_EQ(error_of(make_openai_image(media, secrets, "p", "1024x1024")),
            R"(image API answered 401 Unauthorized: {"error":"no"})");
        auto const requests = api.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].header("Authorization"), c.header);
        EXPECT_TRUE(requests[0].body.starts_with(R"({"model":"",)")) << requests[0].body;
    }

    struct Refusal {
        int status;
        std::string body;
        std::string error;
    };
    // Of the 1000 letters in the first answer 300 reach the message, so a long error page cannot
    // flood it. An empty list and a missing one read the same to the user. In the last row "not
    // base64!" has 11 characters, which the decoder refuses by length.
    Refusal const refusals[] = {
        {500, std::string(1000, 'e'), "image API answered 500 Internal Server Error: " + std::string(300, 'e')},
        {200, R"({"data":[]})", "image API returned no images"},
        {200, R"({"created":1})", "image API returned no images"},
        // A bad entry fails the whole call, also after a good one.
        {200, R"({"data":[{"b64_json":"aGk="},{"b64_json":"not base64!"}]})",
            "invalid base64: length 11 is not a multiple of 4"},
    };
    for (auto const& refusal : refusals) {
        FakeImageApi api;
        api.answer(refusal.status, refusal.body);
        auto const error = error_of(make_openai_image(image_service(api.base()), {}, "p", "1x1"));
        EXPECT_EQ(error, refusal.error);
    }
    // No server is running for this one: the missing address is noticed before any request.
    EXPECT_EQ(error_of(make_openai_image(image_service(""), {}, "p", "1x1")), "no image API URL set");
}

// The key is given by reference, so a job starts only if the secrets passed along hold that name,
// as FAL_SECRETS does. With an empty model the kind decides which one is used.
config::CloudMedia fal_entry(std::string model = {})
{
    return config::CloudMedia {"fal", "", std::move(model), "secret:media_cloud_image_key"};
}

config::Secrets const FAL_SECRETS {{"media_cloud_image_key", "fk-1"}};

TEST(FalQueue, AJobIsSubmittedPolledAndItsFilesFetched)
{
    FakeFalQueue fal;
    // The variable holds only while this guard lives, so it is set after the fake has an address
    // and before the call that reads it.
    ScopedEnv base("QLM_BASE_FAL", fal.base().c_str());
    // Each file takes its type from another place. /f/a is served as image/png, but the job's
    // answer says image/jpeg and wins; /f/b has no type in the answer, so the download's counts;
    // /f/c has an empty one there and ends as application/octet-stream.
    fal.file("/f/a", "jpeg-bytes", "image/png");
    fal.file("/f/b", "second", "image/webp");
    fal.file("/f/c", "third");
    // The answer names five things and three are fetched: the entry without an address and the
    // audio whose address is a number are passed over. The order is kept, with the images before
    // the video.
    fal.job("fal-ai/flux/schnell", {R"({"status":"IN_QUEUE"})", R"({"status":"IN_PROGRESS"})", R"({"status":"COMPLETED"})"},
        R"({"images":[{"url":")" + fal.base() + R"(/f/a","content_type":"image/jpeg"},{"url":")" + fal.base()
            + R"(/f/b"},{"nourl":1}],"video":{"url":")" + fal.base() + R"(/f/c","content_type":""},"audio":{"url":3}})");
    // The call is paced by this clock, whose sleeps and time can be read afterwards.
    TestPace clock;
    auto made = make_fal(fal_entry(), FAL_SECRETS, "image", "a fox",
        json::Object {{"width", 768}, {"height", 512}, {"negative", "blur"}, {"seconds", 9}}, clock.pace());
    ASSERT_TRUE(made) << made.error().full_text();
    ASSERT_EQ(made->size(), 3U);
    // Numbering starts at 0 here, while make_openai_image starts at 1.
    std::regex const name("image-[0-9]{6}-([0-9])\\.(.*)");
    // The file ending is the part of the type after the slash, except that image/jpeg is shortened
    // to jpg.
    std::vector<std::pair<std::string, std::string>> const expected {
        {"jpg", "image/jpeg"}, {"webp", "image/webp"}, {"octet-stream", "application/octet-stream"}};
    for (std::size_t i = 0; i < 3; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match((*made)[i].name, match, name)) << (*made)[i].name;
        EXPECT_EQ(match[1].str(), std::to_string(i));
        EXPECT_EQ(match[2].str(), expected[i].first);
        EXPECT_EQ((*made)[i].mime, expected[i].second);
    }
    EXPECT_EQ((*made)[0].bytes, "jpeg-bytes");
    // Three statuses and three sleeps: the wait comes before each question, the first included.
    EXPECT_EQ(*clock.sleeps, 3);

    auto const requests = fal.requests();
    ASSERT_GE(requests.size(), 5U);
    EXPECT_EQ(requests[0].path, "/fal-ai/flux/schnell");
    // The width and height go together into image_size, and the seconds are left out because a
    // picture has no length.
    EXPECT_EQ(requests[0].body,
        R"({"image_size":{"height":512,"width":768},"negative_prompt":"blur","prompt":"a fox"})");
    for (auto const& request : requests) {
        // The key goes with the job's own requests, never with the file downloads.
        EXPECT_EQ(request.header("Authorization").has_value(), !request.path.starts_with("/f/")) << request.path;
        if (request.header("Authorization")) {
            EXPECT_EQ(*request.header("Authorization"), "Key fk-1");
        }
    }
}

TEST(FalQueue, InputsByKind)
{
    struct Case {
        char const* kind;
        std::string model;
        json::Object params;
        char const* path;
        char const* body;
    };
    // A parameter is sent only where the kind has a use for it and its value fits. The video drops
    // its seconds and an empty negative; the sound drops 30.5, since only whole seconds are sent,
    // as seconds_total; a picture size needs both sides, both whole. Slashes around the model name
    // are trimmed, so /my/model/ is asked at /my/model.
    Case const cases[] = {
        {"video", "", {{"seconds", 5}, {"negative", ""}}, "/fal-ai/ltx-video", R"({"prompt":"p"})"},
        {"music", "/my/model/", {{"seconds", 30}}, "/my/model", R"({"prompt":"p","seconds_total":30})"},
        {"sound", "", {{"seconds", 30.5}}, "/fal-ai/stable-audio", R"({"prompt":"p"})"},
        {"image", "", {{"width", 768}}, "/fal-ai/flux/schnell", R"({"prompt":"p"})"},
        {"image", "", {{"width", 768}, {"height", 512.5}}, "/fal-ai/flux/schnell", R"({"prompt":"p"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        FakeFalQueue fal;
        ScopedEnv base("QLM_BASE_FAL", fal.base().c_str());
        // Refusing the submission ends the call after one request, whose path and body are what is
        // being tested; no clock is needed, as it ends before the first wait. The fake takes the
        // model without the leading slash, hence the substr.
        fal.refuse(std::string(c.path).substr(1), 422, "bad");
        EXPECT_EQ(error_of(make_fal(fal_entry(c.model), FAL_SECRETS, c.kind, "p", json::Value(c.params))),
            "fal.ai answered 422 Unprocessable Entity: bad");
        ASSERT_EQ(fal.requests().size(), 1U);
        EXPECT_EQ(fal.requests()[0].path, c.path);
        EXPECT_EQ(fal.requests()[0].body, c.body);
    }
}

TEST(FalQueue, FailuresAndLimits)
{
    struct Case {
        char const* name;
        char const* kind;
        std::vector<std::string> statuses;
        std::string result;
        // These two make the job's answer name its status or result address on a second server,
        // which the call must not accept.
        bool foreign_status = false;
        bool foreign_result = false;
        char const* error;
    };
    // A job that does not reach COMPLETED is asked again until the time for its kind runs out, and
    // an answer without any status, such as {}, counts as not ready. FAILED ends it at once, with
    // the service's reason if there is one.
    std::vector<Case> const cases {
        {"failed", "image", {R"({"status":"FAILED"})"}, "{}", false, false, "fal.ai could not make it: no reason given"},
        {"failed with a reason", "image", {R"({"status":"FAILED","error":"nsfw"})"}, "{}", false, false,
            "fal.ai could not make it: nsfw"},
        {"pictures wait 5 minutes", "image", {R"({"status":"IN_PROGRESS"})"}, "{}", false, false,
            "fal.ai took longer than 5 minutes."},
        {"music waits 25", "music", {R"({})"}, "{}", false, false, "fal.ai took longer than 25 minutes."},
        {"no file", "image", {R"({"status":"COMPLETED"})"}, R"({"images":[{"url":1}]})", false, false,
            "fal.ai finished but named no file in its answer."},
        {"status elsewhere", "image", {R"({"status":"COMPLETED"})"}, "{}", true, false, "fal.ai gave no status address"},
        {"result elsewhere", "image", {R"({"status":"COMPLETED"})"}, "{}", false, true, "fal.ai gave no result address"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFalQueue fal;
        fakes::FakeHttpServer elsewhere;
        ScopedEnv base("QLM_BASE_FAL", fal.base().c_str());
        fal.job("fal-ai/" + std::string(c.kind == std::string("image") ? "flux/schnell" : "stable-audio"), c.statuses,
            c.result, c.foreign_status ? elsewhere.url("/status") : "", c.foreign_result ? elsewhere.url("/result") : "");
        TestPace clock;
        EXPECT_EQ(error_of(make_fal(fal_entry(), FAL_SECRETS, c.kind, "p", json::Object {}, clock.pace())), c.error);
        // Status and result requests carry the key, so an address on another server has to be
        // refused without being asked even once.
        EXPECT_TRUE(elsewhere.requests().empty());
    }
    // Gives the seconds on the test clock that pass before the call gives up on a job whose status
    // stays empty.
    auto const waited = [](char const* kind) {
        FakeFalQueue fal;
        ScopedEnv base("QLM_BASE_FAL", fal.base().c_str());
        fal.job(std::string("fal-ai/") + (kind == std::string("image") ? "flux/schnell" : "ltx-video"), {"{}"}, "{}");
        TestPace clock;
        (void)make_fal(fal_entry(), FAL_SECRETS, kind, "p", json::Object {}, clock.pace());
        // The time since the clock's epoch is taken as the time waited, so this relies on TestPace
        // starting at zero.
        return std::chrono::duration_cast<std::chrono::seconds>(clock.now->time_since_epoch()).count();
    };
    // 303 is 5 minutes and 3 seconds, and 1503 is 25 minutes and 3 seconds: the call gives up
    // after a step that has passed the limit, not one that lands on it. A change of the step
    // between polls can change both numbers.
    EXPECT_EQ(waited("image"), 303);
    EXPECT_EQ(waited("video"), 1503);

    // This fake is up only to show that nothing is submitted when the key is missing.
    FakeFalQueue fal;
    ScopedEnv base("QLM_BASE_FAL", fal.base().c_str());
    EXPECT_EQ(error_of(make_fal(fal_entry(), {}, "image", "p", json::Object {})),
        "No key is saved for the fal.ai service. Paste it on the Picture, video, music page.");
    EXPECT_TRUE(fal.requests().empty());
}

TEST(FalQueue, TheSubmissionFollowsNoRedirect)
{
    FakeFalQueue fal;
    ScopedEnv base("QLM_BASE_FAL", fal.base().c_str());
    fal.file("/f/a", "picture bytes", "image/png");
    // A complete job waits at the redirect's target, so a call that followed it would return a
    // picture and the expected error would be absent.
    fal.job(
        "elsewhere", {R"({"status":"COMPLETED"})"}, R"({"images":[{"url":")" + fal.base() + R"(/f/a"}]})");
    // A 307 asks for the same method and body at the new address, so following it would repeat the
    // whole submission there.
    fal.server().on("POST", "/fal-ai/flux/schnell").reply(307, "", {{"location", fal.base() + "/elsewhere"}});
    TestPace clock;
    EXPECT_EQ(error_of(make_fal(fal_entry(), FAL_SECRETS, "image", "p", json::Object {}, clock.pace())),
        "fal.ai answered 307 Temporary Redirect: ");
    auto const requests = fal.requests();
    EXPECT_EQ(paths_of(requests), std::vector<std::string> {"/fal-ai/flux/schnell"});
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Key fk-1");
}

TEST(CloudMaking, TheServiceOfTheKindAndItsChecksInOrder)
{
    FakeImageApi api;
    api.answer(200, FakeImageApi::inline_pictures({"pic"}));
    ScopedEnv openai("QLM_BASE_OPENAI", api.base().c_str());
    config::MediaConfig media;
    // Each kind has its own service. The capital in Fal is deliberate: names are compared with
    // case, so this one is unknown.
    media.cloud = {
        {"image", config::CloudMedia {"openai", "", "", "secret:k"}},
        {"video", config::CloudMedia {"openai", "", "", ""}},
        {"music", config::CloudMedia {"compatible", "", "", ""}},
        {"sound", config::CloudMedia {"Fal", "", "", ""}},
    };
    struct Case {
        char const* kind;
        json::Object params;
        char const* error;
    };
    // The rows show the order of the checks. A kind without a service fails first, even with no
    // prompt; then a blank or missing prompt, even where the service is unknown; then the service
    // and what it can make. In the last row the height is a text and not a number, so 1024 is used
    // and the size becomes 512x1024.
    Case const cases[] = {
        {"speech", {{"prompt", "p"}}, "No cloud service is set up for speech."},
        {"speech", {}, "No cloud service is set up for speech."},
        {"image", {{"prompt", "   "}}, "Say what to make."},
        {"sound", {}, "Say what to make."},
        {"sound", {{"prompt", "p"}}, "Unknown cloud service Fal."},
        {"video", {{"prompt", "p"}},
            "The OpenAI service makes pictures only; video and music need fal.ai or the engine on this computer."},
        {"music", {{"prompt", "p"}},
            "The Another service service makes pictures only; video and music need fal.ai or the engine on this "
            "computer."},
        {"image", {{"prompt", " p"}, {"width", 512}, {"height", "512"}}, "made 1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        // On success error_of gives "made" and the number of files, so one comparison covers both
        // outcomes.
        EXPECT_EQ(error_of(make_cloud(media, {{"k", "sk"}}, c.kind, json::Value(c.params))), c.error);
    }
    auto const requests = api.requests();
    // Only the last row gets as far as the service; the others end before a request is sent.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].body,
        R"({"model":"gpt-image-1","n":1,"prompt":" p","response_format":"b64_json","size":"512x1024"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk");

    // QLM_BASE_OPENAI still points at the fake, but the compatible service does not use it:
    // without an address of its own it ends in the same error as an empty images_url.
    media.cloud.at("image") = config::CloudMedia {"compatible", "", "m-2", ""};
    EXPECT_EQ(
        error_of(make_cloud(media, {}, "image", json::Object {{"prompt", "p"}})), "no image API URL set");
}

// A service on the internet: the test's own network namespace gives its loopback a documentation
// address besides 127.0.0.1, and the service's fake answers at both.
class ServiceOnTheInternet : public ::testing::Test {
protected:
    // Taken for public by the address check, which the accepted download below depends on, yet
    // assigned to no real host.
    static constexpr char PUBLIC_ADDRESS[] = "203.0.113.7";

    void SetUp() override
    {
        // This has to come first and be fatal: outside a namespace of its own, the next step would
        // change the network settings of the machine running the tests. A fatal failure in SetUp
        // also keeps the test body from running.
        ASSERT_STREQ(std::getenv("QLM_IN_OWN_NETNS"), "1")
            << "runs under tests/support/own_netns, in a network namespace of its own";
        // With replace, an address that is already there is no error, so the fixture can be set up
        // more than once in one namespace. An empty text means that the command succeeded.
        ASSERT_EQ(
            test_support::run_ip({"addr", "replace", std::string(PUBLIC_ADDRESS) + "/32", "dev", "lo"}), "");
    }

    // The same server and port as m_service.url(), which gives the loopback address; only the host
    // differs, and the tests turn on that difference.
    std::string public_url(std::string_view path = "") const
    {
        return fmt::format("http://{}:{}{}", PUBLIC_ADDRESS, m_service.port(), path);
    }

    // The requests the service had since it had `from`.
    std::vector<fakes::RecordedRequest> requests_since(std::size_t from) const
    {
        // Works on a copy of the record. The index must not be beyond its end, which holds for a
        // count taken earlier from the same server.
        auto requests = m_service.requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(from));
        return requests;
    }

    // It listens on every address because it plays two parts: the service on the internet, and
    // something private on this computer that the service must not be able to reach.
    fakes::FakeHttpServer m_service {fakes::FakeHttpServer::Reach::EveryAddress};
};

std::string picture_at(std::string const& url)
{
    return R"({"data":[{"url":")" + url + R"("}]})";
}

TEST_F(ServiceOnTheInternet, TheImageServiceIsAnsweredAtItsOwnAddressOnly)
{
    m_service.on("GET", "/secret").reply(200, "this computer's own");
    m_service.on("GET", "/picture").reply(200, "picture bytes");
    // A working image service at the redirect's loopback target. If the redirect were followed,
    // the extra paths in the record would show how far the call got.
    m_service.on("POST", "/trap/v1/images/generations").reply(200, picture_at(m_service.url("/secret")));
    struct Case {
        char const* name;
        fakes::FakeReply answer;
        char const* outcome;
        std::vector<std::string> paths;
    };
    // The paths matter as much as the outcome. The first two cases must stop after the generation
    // request, without touching /trap or /secret; the third may go on to /picture, because that
    // address is the service's own public one.
    std::vector<Case> const cases {
        {"a redirect to this computer",
            {307, "", {{"location", m_service.url("/trap/v1/images/generations")}}},
            "image API answered 307 Temporary Redirect: ", {"/v1/images/generations"}},
        {"an answer naming this computer", {200, picture_at(m_service.url("/secret"))},
            "the service named an address on this computer or its local network (127.0.0.1)",
            {"/v1/images/generations"}},
        {"an answer naming the service", {200, picture_at(public_url("/picture"))}, "made 1",
            {"/v1/images/generations", "/picture"}},
    };
    // All three answers are lined up on one route before the loop and handed out in turn, so each
    // case gets its own only while every call makes exactly one generation request.
    auto generations = m_service.on("POST", "/v1/images/generations");
    for (auto const& c : cases)
        generations.reply(c.answer.status, c.answer.body, c.answer.headers);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's record grows over all the cases, so this count marks where the requests of
        // the current one begin.
        auto const before = m_service.requests().size();
        EXPECT_EQ(error_of(make_openai_image(image_service(public_url()), {}, "p", "1x1")), c.outcome);
        auto const requests = requests_since(before);
        EXPECT_EQ(paths_of(requests), c.paths);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    }
}

} // namespace
} // namespace qlm::media
