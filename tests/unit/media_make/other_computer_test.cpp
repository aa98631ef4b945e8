/*
 * Sends media work to another computer of the account, played by a fake HTTP server, and checks
 * the request that goes out and what becomes of the answer. SetUp lays the whole route: the
 * settings assign kinds to node lab-1, the account's node list gives its address, and its key
 * comes sealed under the wrap key. Most tests go through make, which also chooses between the
 * cloud service, the other computer and this one; the table of answers calls
 * make_on_other_computer directly.
 */
#include "core/media_make/make.hpp"

#include "core/base/encoding.hpp"
#include "tests/fakes/fake_media_services.hpp"
#include "tests/unit/account/fixture.hpp"
#include "tests/unit/media_make/test_pace.hpp"

namespace qlm::media {
namespace {

using namespace std::chrono_literals;
using account::test::put;

// This computer signed in; the account lists "Lab", whose node is a fake on 127.0.0.1.
class OtherComputer : public account::test::AccountTest {
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        // Image has both a cloud service and another computer so that a test can see which goes
        // first. Video has only the other computer, and music names an empty one.
        start("\n[media]\nimage_model = \"cloud\"\n[media.on]\nimage = \"lab-1\"\nvideo = \"lab-1\"\nmusic = \"\"\n"
              "[media.cloud.image]\nservice = \"compatible\"\nurl = \""
            + api.base() + "\"\n");
        sign_in_token("tok-me");
        // This key is saved among the secrets and also seals the lab's key below. The two uses
        // have to match, or the node could not recover the key that sent() expects as the bearer
        // token.
        auto const wrap = account::derive_key("pw", "acc-1", account::KeyPurpose::Wrap);
        ASSERT_TRUE(config::save_secrets(
            {{"account_token", "tok-me"}, {"wrap_key", encoding::hex_encode(wrap)}}, paths.account_dir));
        service.set_answer("nodes", 200,
            fmt::format(R"({{"nodes":[{{"node_id":"lab-1","name":"Lab","addresses":["127.0.0.1:{}"],)"
                        R"("wrapped_key":"{}","online":true}}]}})",
                lab.port(), *account::seal(wrap, "lab-key")));
        api.answer(200, fakes::FakeImageApi::inline_pictures({"cloud-picture"}));
    }

    // The body of the latest request, or nothing if none came. Each call also checks the content
    // type and that the unsealed key was used.
    std::optional<json::Value> sent() const
    {
        auto const requests = lab.requests();
        if (requests.empty())
            return std::nullopt;
        EXPECT_EQ(requests.back().header("content-type"), "application/json");
        EXPECT_EQ(requests.back().header("authorization"), "Bearer lab-key");
        return QLM_MUST(json::parse(requests.back().body));
    }

    fakes::FakeHttpServer lab;
    fakes::FakeImageApi api;
};

TEST_F(OtherComputer, ThePicturesTravelInlineAndTheFileComesBack)
{
    put(dir.path() / "a.png", "first");
    put(dir.path() / "b.png", "second");
    lab.on("POST", "/api/media/make")
        .reply(200, R"({"b64":")" + encoding::base64_encode("clip") + R"(","name":"video-1.mp4","mime":"video/mp4"})");
    // The "kind" among the inputs gives way to the argument "video", and the 3 in the list is
    // skipped because it is not a path. Each picture is sent as its content and bare file name, so
    // the folders of this computer do not appear in the request.
    auto made = make(*engine, "video",
        json::Object {{"prompt", "p"}, {"kind", "music"},
            {"images", json::Array {(dir.path() / "a.png").string(), 3, (dir.path() / "b.png").string()}}});
    ASSERT_TRUE(made) << made.error().full_text();
    EXPECT_EQ(*made, (MadeFiles {MadeFile {"video-1.mp4", "video/mp4", "clip"}}));
    EXPECT_EQ(json::to_string(*sent()),
        R"({"kind":"video","pictures_b64":[{"b64":")" + encoding::base64_encode("first")
            + R"(","name":"a.png"},{"b64":")" + encoding::base64_encode("second") + R"(","name":"b.png"}],"prompt":"p"})");

    struct Case {
        json::Value images;
        char const* body;
    };
    // Images that are not a list are dropped along with their key, while an empty list is kept as
    // an empty pictures_b64.
    Case const cases[] = {
        {json::Value("one.png"), R"({"kind":"video"})"},
        {json::Array {}, R"({"kind":"video","pictures_b64":[]})"},
    };
    for (auto const& c : cases) {
        ASSERT_TRUE(make(*engine, "video", json::Object {{"images", c.images}}));
        EXPECT_EQ(json::to_string(*sent()), c.body);
    }
    // The cloud service goes first; an empty computer leaves the work to this one.
    auto const cloud = make(*engine, "image", json::Object {{"prompt", "p"}});
    ASSERT_TRUE(cloud) << cloud.error().full_text();
    EXPECT_EQ(cloud->front().bytes, "cloud-picture");
    // The work stays on this computer, which has no music model set, and that is the error seen.
    EXPECT_EQ(error_of(make(*engine, "music", json::Object {})),
        "No music model chosen yet. Choose one in Settings › Picture, video, music.");
}

TEST_F(OtherComputer, ItsAnswersAndRefusals)
{
    struct Case {
        int status;
        std::string body;
        std::string result;
    };
    // Only a body that is not JSON or a b64 that cannot be decoded is an error. A missing name
    // becomes "result", a missing type application/octet-stream, and a missing b64 a file of 0
    // bytes.
    std::vector<Case> const cases {
        {400, R"({"error":"That computer sends this kind of work on to yet another computer, so it cannot take it."})",
            "That computer sends this kind of work on to yet another computer, so it cannot take it."},
        {200, "<html>", "The other computer answered, but not with a finished file."},
        {200, R"({"b64":"@@"})", "The file from the other computer arrived damaged. Try again."},
        {200, "{}", "result application/octet-stream 0"},
        {200, R"({"b64":")" + encoding::base64_encode("xy") + R"("})", "result application/octet-stream 2"},
    };
    // Shared by the loop and the handler, which holds it by reference: the one handler then
    // answers with the row the loop has reached.
    std::size_t at = 0;
    lab.on("POST", "/api/media/make").handle([&](auto const&) {
        return fakes::FakeReply {cases[at].status, cases[at].body, {}};
    });
    for (; at < cases.size(); ++at) {
        auto const& c = cases[at];
        SCOPED_TRACE(c.body);
        auto made = make_on_other_computer(*engine, "lab-1", "video", json::Object {});
        auto const text = made ? fmt::format("{} {} {}", made->front().name, made->front().mime, made->front().bytes.size())
                               : made.error().message();
        EXPECT_EQ(text, c.result);
    }
    // A picture that cannot be read sends nothing.
    auto const before = lab.requests().size();
    auto missing = make_on_other_computer(
        *engine, "lab-1", "image", json::Object {{"images", json::Array {(dir.path() / "gone.png").string()}}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(lab.requests().size(), before);
}

// A clip that takes longer than the 60 s an interface call waits by default still arrives.
TEST_F(OtherComputer, SlowAClipTakingOverAMinuteArrives)
{
    // One second over the default wait is enough to fail the test if the call kept that limit.
    lab.on("POST", "/api/media/make")
        .delay(61s)
        .reply(200, R"({"b64":")" + encoding::base64_encode("clip") + R"(","name":"c.mp4","mime":"video/mp4"})");
    auto made = make(*engine, "video", json::Object {{"prompt", "p"}});
    ASSERT_TRUE(made) << made.error().full_text();
    EXPECT_EQ(made->front().bytes, "clip");
}

} // namespace
} // namespace qlm::media
