/*
 * Exercises the client of the sign-in service against a local service that answers as each test
 * tells it and records what it was sent. A test starts an engine, usually stores a token, sets
 * answers and then makes calls, judging them by their results and by the number of requests that
 * arrived. The token, the status flags and the answer cache carry over from call to call, so the
 * order of steps within a test matters. The tests move the clock by hand, so the limits of the
 * cache and of the poll are met to the second without waiting.
 */
#include "tests/unit/account/fixture.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qlm::account::test {
namespace {

using namespace std::chrono_literals;

class AccountClientTest : public AccountTest { };

TEST_F(AccountClientTest, OpAddressIsTheBaseWithOneSlashWhateverTheSettingEndsWith)
{
    auto const base = service.base_url(); // ends in one "/"
    auto const bare = base.substr(0, base.size() - 1);
    // With no slash, one or three at the end, the setting must lead to the same base and the same
    // request path, without a doubled slash before api.php.
    for (auto const& url : {bare, bare + "/", bare + "///"}) {
        SCOPED_TRACE(url);
        start("", url);
        EXPECT_EQ(service_base_url(*engine), base);
        // The last argument leaves the token out, as login has to work before there is one.
        EXPECT_TRUE(call(*engine, "login", json::Object {}, false));
        EXPECT_EQ(service.raw_requests().back().path, "/account/api.php?op=login");
    }
}

TEST_F(AccountClientTest, AnswersAndFailuresAsTheServiceGivesThem)
{
    start();
    sign_in_token("tok-x");
    struct Case {
        char const* name;
        int status;
        std::string body;
        // Each case sets exactly one of answer and error.
        std::optional<std::string> answer; // compact JSON of a success
        std::optional<std::string> error;
    };
    // The status decides first: a 2xx is a success even when its body is not JSON, and then an
    // object with an error text takes the body's place. Otherwise an error member that is a string
    // is passed on, a general text replaces one that is a number or absent, and a body that is not
    // JSON, such as a gateway's page, has a text of its own.
    std::vector<Case> const cases {
        {"2xx with an error member is a success", 200, R"({"error":"x"})", R"({"error":"x"})", {}},
        {"2xx that is not JSON", 200, "<html>", R"({"error":"unexpected answer from the sign-in service"})",
            {}},
        {"an error text is kept as it is", 400, R"({"error":"That code has expired."})", {},
            "That code has expired."},
        {"an error that is a number", 400, R"({"error":7})", {}, "sign-in service error"},
        {"no error member", 400, R"({})", {}, "sign-in service error"},
        {"an HTML page from a gateway", 502, "<html><body>Bad gateway</body></html>", {},
            "unexpected answer from the sign-in service"},
        {"403 is refused, not signed out", 403, R"({"error":"not allowed","signed_out":true})", {},
            "not allowed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // This op has to reach the service on each turn; if its answers were cached, the second
        // case would get the first one's success.
        service.set_answer("approval_code", c.status, c.body);
        auto answer = call(*engine, "approval_code", json::Object {{"code", "1"}});
        if (c.answer) {
            ASSERT_TRUE(answer) << answer.error().message();
            EXPECT_EQ(json::to_string(*answer), *c.answer);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().message(), *c.error);
        }
    }
    // None of them signed this computer out.
    EXPECT_EQ(account_token(*engine), "tok-x");
    EXPECT_FALSE(account_status().signed_out_elsewhere);

    auto const sent = service.requests("approval_code").back();
    EXPECT_EQ(sent.token, "tok-x");
    EXPECT_EQ(sent.body, R"({"code":"1"})");
}

TEST_F(AccountClientTest, WithoutTokenOrServiceNothingIsSent)
{
    // Nothing is expected to listen on this port, so an attempt to connect would be reported as an
    // unreachable service. The first call reports the absent token instead, which shows that the
    // token is looked at before a connection is tried.
    start("", "http://127.0.0.1:1/account/");
    auto no_token = call(*engine, "devices", json::Object {});
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error().message(), "Sign in first.");
    sign_in_token("tok-x");
    auto unreachable = call(*engine, "devices", json::Object {});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(), SERVICE_UNREACHABLE);

    // A setting that is no address at all ends in the same message as a service that does not
    // answer.
    start("", "not a url");
    sign_in_token("tok-x");
    EXPECT_EQ(call(*engine, "me", json::Object {}).error().message(), SERVICE_UNREACHABLE);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountClientTest, AnAnswerHeldPastTheClientsLimitIsNoAnswer)
{
    start();
    sign_in_token("tok-x");
    // The service holds its answer for 5 s while the client allows 300 ms for the whole exchange.
    // request takes the options from its caller, which is what lets this test set so short a
    // limit.
    service.set_answer("me", 200, "{}", 5s);
    http::Options const quick {.total_timeout = 300ms};
    auto answer = request(quick, *engine, "me", json::Object {}, true);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), SERVICE_UNREACHABLE);
}

TEST_F(AccountClientTest, MeAndNotifyStatusWithinTheCallersLimit)
{
    start();
    sign_in_token("tok-x");
    service.set_answer("me", 200, R"({"account":{"owner":true}})");
    EXPECT_EQ(json::to_string(*fetch_me(*engine, 5s)), R"({"account":{"owner":true}})");
    // Held for 3 s against a limit of 200 ms. The caller can recognise the timeout by the error's
    // kind, without reading its text.
    service.set_answer("notify_status", 200, R"({"features":["vr_office"]})", 3s);
    auto late = fetch_notify_status(*engine, 200ms);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(ErrorKind::Timeout));
}

TEST_F(AccountClientTest, OnlyTheServicesOwnSignOutSignsThisComputerOut)
{
    struct Case {
        char const* name;
        std::string op;
        int status;
        std::string body;
        bool signs_out;
    };
    // A sign-out needs status 401 together with either the exact text without a full stop or
    // signed_out set to true. At login the same 401 and text change nothing, because there they
    // speak of the password just tried and not of the stored token.
    std::vector<Case> const cases {
        {"401 Sign in first", "devices", 401, R"({"error":"Sign in first"})", true},
        {"401 signed_out", "logout_all", 401, R"({"signed_out":true,"error":"gone"})", true},
        {"with a full stop it is only an error", "devices", 401, R"({"error":"Sign in first."})", false},
        {"403 signed_out", "devices", 403, R"({"signed_out":true})", false},
        {"a wrong password at login", "login", 401, R"({"error":"Sign in first"})", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        sign_in_token("tok-x");
        // The flag is read without an engine and can outlast the turn that set it. The first two
        // cases set it and the third expects it clear.
        set_signed_out_elsewhere(false);
        service.set_answer(c.op, c.status, c.body);
        // The token is asked for with login too, so that case shows the op itself to be exempt,
        // not merely a request without a token.
        auto answer = request(service_client(), *engine, c.op, json::Object {}, true);
        EXPECT_FALSE(answer);
        EXPECT_EQ(account_token(*engine).has_value(), !c.signs_out);
        EXPECT_EQ(account_status().signed_out_elsewhere, c.signs_out);
        if (c.signs_out) {
            // Only the token goes; the next op needs a new sign-in.
            EXPECT_EQ(call(*engine, "devices", json::Object {}).error().message(), "Sign in first.");
        }
    }
}

TEST_F(AccountClientTest, ApprovalPendingIsNotedFromAnyRefusal)
{
    start();
    sign_in_token("tok-x");
    // One answer gives both notes: the pending approval from its own member, the sign-out from the
    // 401 and its text. Neither hides the other.
    service.set_answer("devices", 401, R"({"approval_pending":true,"error":"Sign in first"})");
    EXPECT_FALSE(call(*engine, "devices", json::Object {}));
    EXPECT_TRUE(account_status().approval_pending);
    EXPECT_TRUE(account_status().signed_out_elsewhere);
}

TEST_F(AccountClientTest, ReadOnlyAnswersComeFromTheCacheThenARefreshThenAFreshCall)
{
    start();
    sign_in_token("tok-x");
    service.set_answer("devices", 200, R"({"v":1})");
    EXPECT_EQ(json::to_string(*call(*engine, "devices", json::Object {})), R"({"v":1})");
    service.set_answer("devices", 200, R"({"v":2})");
    // At 19 s the entry is still fresh: v 1 comes back although the service would now say v 2, and
    // the count stays at one.
    advance(19s);
    EXPECT_EQ(json::to_string(*call(*engine, "devices", json::Object {})), R"({"v":1})");
    EXPECT_EQ(service.requests("devices").size(), 1U);

    // At 20 s the old answer is served while one request goes out behind it.
    advance(1s);
    EXPECT_EQ(json::to_string(*call(*engine, "devices", json::Object {})), R"({"v":1})");
    // The refresh runs behind the call, so the requests are counted only once the second one has
    // arrived.
    ASSERT_TRUE(service.wait_for("devices", 2));
    EXPECT_EQ(service.requests("devices").size(), 2U);

    // At 600 s the caller waits for a fresh answer; a failed one leaves the old entry, and the
    // error is the answer.
    json::Value const other = json::Object {{"page", 2}};
    service.set_answer("devices", 200, R"({"v":"old"})");
    // Only the answer kept in the cache matters here, not the one returned.
    (void)call(*engine, "devices", other);
    service.set_answer("devices", 500, R"({"error":"down"})");
    // The entry is now exactly 600 s old: the limit itself already counts as too old to serve.
    advance(600s);
    EXPECT_EQ(call(*engine, "devices", other).error().message(), "down");
    // The failure was not kept as an answer, so the next call goes out again and gets v 3.
    service.set_answer("devices", 200, R"({"v":3})");
    EXPECT_EQ(json::to_string(*call(*engine, "devices", other)), R"({"v":3})");
}

TEST_F(AccountClientTest, CacheKeysAndWhatEmptiesTheCache)
{
    start();
    sign_in_token("tok-a");
    service.set_answer("mail_list", 200, R"({"v":1})");
    // Only the requests that reach the service are counted; the answers do not matter.
    (void)call(*engine, "mail_list", json::Object {{"node_id", "a"}});
    (void)call(*engine, "mail_list", json::Object {{"node_id", "b"}});
    // The same body under another token is a miss: a and b under the first token and a under the
    // second make three requests.
    sign_in_token("tok-b");
    (void)call(*engine, "mail_list", json::Object {{"node_id", "a"}});
    EXPECT_EQ(service.requests("mail_list").size(), 3U);

    // Without the token the cache is neither read nor filled nor emptied.
    (void)call(*engine, "mail_list", json::Object {{"node_id", "a"}}, false);
    EXPECT_EQ(service.requests("mail_list").size(), 4U);
    // Only the requests that reach the service are counted; the answers do not matter.
    (void)call(*engine, "approval_status", json::Object {});
    (void)call(*engine, "tunnel_poll", json::Object {});
    (void)call(*engine, "mail_list", json::Object {{"node_id", "a"}});
    // approval_status and tunnel_poll leave the cache as it was, so the list under the second
    // token still comes from it and the count stays at four.
    EXPECT_EQ(service.requests("mail_list").size(), 4U);

    // A changing op empties it, failed or not.
    service.set_answer("logout", 500, R"({"error":"x"})");
    // Only the requests that reach the service are counted; the answers do not matter.
    (void)call(*engine, "logout", json::Object {});
    (void)call(*engine, "mail_list", json::Object {{"node_id", "a"}});
    // The failed logout leaves the token in place, so the list can be asked for again, and with
    // the cache empty it takes a fifth request.
    EXPECT_EQ(service.requests("mail_list").size(), 5U);
}

TEST_F(AccountClientTest, AReadAnsweredAcrossAChangeIsNotKept)
{
    start();
    sign_in_token("tok-a");
    service.set_answer("shared_list", 200, R"({"chats":[],"me":"acc-1","v":1})");
    service.set_answer("shared_create", 200, R"({"ok":true})");
    // The list is asked for, then a chat is made while its answer is on the way.
    service.close_gate("shared_list");
    // Only its place in time matters: the list is asked for while a chat is made.
    std::thread reader([&] { (void)call(*engine, "shared_list", json::Object {}); });
    // Without this wait the chat could be made before the list is asked for, and the read would
    // not span the change.
    ASSERT_TRUE(service.wait_for("shared_list", 1));
    ASSERT_TRUE(call(*engine, "shared_create", json::Object {}));
    service.open_gate();
    reader.join();

    service.set_answer("shared_list", 200, R"({"chats":[{"id":"new"}],"me":"acc-1","v":2})");
    // Had the held answer been kept, this call would return v 1 without the new chat, and the
    // count would stay at one.
    auto const after = call(*engine, "shared_list", json::Object {});
    ASSERT_TRUE(after) << after.error().full_text();
    EXPECT_EQ(json::to_string(*after), R"({"chats":[{"id":"new"}],"me":"acc-1","v":2})");
    EXPECT_EQ(service.requests("shared_list").size(), 2U);
}

TEST_F(AccountClientTest, AnAnswerTakenAsTextIsItsBytesAndEmptiesTheCache)
{
    start();
    // A repeated list shows by its request count whether the cache was emptied; since is the op
    // that is taken as text.
    auto const list = [&] { return call(*engine, "shared_list", json::Object {}); };
    auto const since = [&] { return call_text(*engine, "shared_since", json::Object {{"chat", "c"}, {"after", 0}}); };
    EXPECT_EQ(since().error().message(), SIGN_IN_FIRST);
    sign_in_token("tok-a");
    service.set_answer("shared_list", 200, R"({"chats":[],"me":"acc-1"})");
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> error;
    };
    // Far more than comes together with the headers, each number once: a piece lost, doubled or
    // out of order shows.
    std::string numbers = "[0";
    // The numbers 0 to 59999 make 348,891 bytes: 288,890 digits, 59,999 commas and two brackets.
    for (int number = 1; number < 60000; ++number)
        numbers += fmt::format(",{}", number);
    numbers += ']';
    // A body sent with 200 comes back byte for byte, spaces included, even when it is empty or is
    // HTML, which call would replace with an error object. Failures are turned into the same texts
    // as those of call.
    std::vector<Case> const cases {
        {200, R"({"messages": [ ],"deleted":[1]} )", std::nullopt},
        {200, numbers, std::nullopt},
        {200, "", std::nullopt},
        {200, "<html>not JSON</html>", std::nullopt},
        {500, R"({"error":"The chats are resting."})", "The chats are resting."},
        {502, "<html>bad gateway</html>", UNEXPECTED_ANSWER},
        {500, R"({"error":7})", SERVICE_ERROR},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& [status, body, error] = cases[i];
        // Kept from the turn before, when there was one.
        ASSERT_TRUE(list());
        // Each turn adds one list request. In the first turn the cache is empty and request 1 goes
        // out; later turns are served here from what the turn before left. So the count is i + 1
        // before the op and i + 2 after it.
        EXPECT_EQ(service.requests("shared_list").size(), i + 1) << body;
        service.set_answer("shared_since", status, body);
        auto const text = since();
        if (error) {
            ASSERT_FALSE(text) << body;
            EXPECT_EQ(text.error().message(), *error);
        } else {
            ASSERT_TRUE(text) << text.error().full_text();
            EXPECT_EQ(*text, body);
        }
        // Sent or refused, the op emptied the cache: the list is asked for again.
        ASSERT_TRUE(list());
        EXPECT_EQ(service.requests("shared_list").size(), i + 2) << body;
    }
    EXPECT_EQ(service.requests("shared_since").size(), cases.size());
    EXPECT_EQ(service.requests("shared_since").back().token, "tok-a");

    // Without the token nothing is sent.
    ASSERT_TRUE(store_account_token(*engine, std::nullopt));
    EXPECT_EQ(since().error().message(), SIGN_IN_FIRST);
    EXPECT_EQ(service.requests("shared_since").size(), cases.size());
}

TEST_F(AccountClientTest, ASharedAnswerIsTheCachesOwnAndOutlivesItsEntry)
{
    start();
    EXPECT_EQ(call_shared(*engine, "shared_list", json::Object {}).error().message(), SIGN_IN_FIRST);
    sign_in_token("tok-a");
    service.set_answer("shared_list", 200, R"({"chats":[],"me":"acc-1","v":1})");
    auto const first = call_shared(*engine, "shared_list", json::Object {});
    ASSERT_TRUE(first) << first.error().full_text();
    auto const again = call_shared(*engine, "shared_list", json::Object {});
    ASSERT_TRUE(again);
    EXPECT_EQ(first->get(), again->get()) << "a kept answer is handed out, not copied";
    // call reads the same entry but gives a value, not the shared pointer, so contents are
    // compared here; no second request goes out.
    EXPECT_EQ(*call(*engine, "shared_list", json::Object {}), **first);
    EXPECT_EQ(service.requests("shared_list").size(), 1U);

    // An op that empties the cache leaves the answers already handed out as they were.
    service.set_answer("shared_since", 200, R"({"deleted":[],"messages":[]})");
    // This op empties the cache, yet its own answer is handed out in the same shared form.
    auto const since = call_shared(*engine, "shared_since", json::Object {{"chat", "c"}, {"after", 0}});
    ASSERT_TRUE(since);
    EXPECT_EQ(json::to_string(**since), R"({"deleted":[],"messages":[]})");
    service.set_answer("shared_list", 200, R"({"chats":[],"me":"acc-1","v":2})");
    auto const fresh = call_shared(*engine, "shared_list", json::Object {});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(service.requests("shared_list").size(), 2U);
    EXPECT_EQ(json::to_string(**fresh), R"({"chats":[],"me":"acc-1","v":2})");
    // The caller's hold on the first answer keeps it alive and unchanged after the cache has
    // dropped it and taken up v 2.
    EXPECT_EQ(json::to_string(**first), R"({"chats":[],"me":"acc-1","v":1})");

    // A refused op is its error, and nothing is kept of it.
    service.set_answer("people_list", 500, R"({"error":"down"})");
    EXPECT_EQ(call_shared(*engine, "people_list", json::Object {}).error().message(), "down");
    service.set_answer("people_list", 200, R"({"people":[]})");
    EXPECT_EQ(json::to_string(**call_shared(*engine, "people_list", json::Object {})), R"({"people":[]})");
    // The second request shows that the refusal was not served from the cache.
    EXPECT_EQ(service.requests("people_list").size(), 2U);
}

TEST_F(AccountClientTest, OneStatusPollOfElevenOpsPerMinute)
{
    start();
    EXPECT_FALSE(start_status_poll(*engine)); // no token: no poll, nothing remembered
    sign_in_token("tok-x");
    EXPECT_TRUE(start_status_poll(*engine));
    // The poll goes on after start_status_poll has returned, so each op is waited for before the
    // requests are counted. A total of 11 then means that no op went out twice and no other was
    // sent.
    for (auto const* op : {"nodes", "me", "devices", "mail_list", "totp_status", "notify_status", "content",
             "backup_info", "invite_list", "people_list", "shared_list"})
        ASSERT_TRUE(service.wait_for(op, 1)) << op;
    EXPECT_EQ(service.requests("mail_list").front().body, R"({"node_id":"node-me"})");
    EXPECT_EQ(service.requests().size(), 11U);

    // The last poll was at 0 s on this test's clock: 59 s are too few, 60 s are enough.
    advance(59s);
    EXPECT_FALSE(start_status_poll(*engine));
    advance(1s);
    EXPECT_TRUE(start_status_poll(*engine));
    // A clock set back starts no poll until it passes the last one again.
    advance(-3600s);
    EXPECT_FALSE(start_status_poll(*engine));
    // The clock went from 60 s back to -3540 s and now comes to 119 s, which is 59 s after the
    // last poll; at 120 s the next one starts. The refused attempts in between do not move the
    // remembered time.
    advance(3659s);
    EXPECT_FALSE(start_status_poll(*engine));
    advance(1s);
    EXPECT_TRUE(start_status_poll(*engine));
}

TEST_F(AccountClientTest, ThePollsAnswersServeTheInterfacesReads)
{
    start();
    sign_in_token("tok-x");
    service.set_answer("mail_list", 500, R"({"error":"mail is down"})");
    // Called directly, the poll has finished when it returns, so its requests can be counted at
    // once.
    status_poll(target_of(*engine), "node-me");
    auto const sent = service.requests().size();
    EXPECT_EQ(sent, 11U);
    // An entry is found by op, token and body, so these reads have to use the same bodies as the
    // poll: an empty object here, the node_id for mail_list.
    EXPECT_TRUE(call(*engine, "me", json::Object {}));
    EXPECT_TRUE(call(*engine, "shared_list", json::Object {}));
    EXPECT_EQ(service.requests().size(), sent);
    // The failed one is asked again.
    EXPECT_FALSE(call(*engine, "mail_list", json::Object {{"node_id", "node-me"}}));
    EXPECT_EQ(service.requests().size(), sent + 1);
}

TEST_F(AccountClientTest, TheHookAddressIsAskedOncePerAccountToken)
{
    start();
    EXPECT_EQ(hook_url(*engine), std::nullopt);
    service.set_answer("hook_url", 200, R"({"url":7})");
    sign_in_token("tok-a");
    // A url that is not a string gives no address, and it is not remembered for the token either,
    // so a later call can still find one.
    EXPECT_EQ(hook_url(*engine), std::nullopt);
    service.set_answer("hook_url", 200, R"({"url":"https://hooks.example/a"})");
    // With the unusable answer out of the cache, the next call has to go to the service.
    clear_answer_cache();
    EXPECT_EQ(hook_url(*engine), "https://hooks.example/a");
    clear_answer_cache();
    service.set_answer("hook_url", 200, R"({"url":"https://hooks.example/b"})");
    // The cache is empty and the service would now give another address, yet the first one comes
    // back: it is remembered apart from the answer cache.
    EXPECT_EQ(hook_url(*engine), "https://hooks.example/a");
    // Another account's token never gets the first account's address.
    sign_in_token("tok-b");
    EXPECT_EQ(hook_url(*engine), "https://hooks.example/b");
    // One request for the unusable url and one for each token's address.
    EXPECT_EQ(service.requests("hook_url").size(), 3U);
}


TEST_F(AccountClientTest, AnAnswerTextAskedForAgainUnchangedIsNotReadAgain)
{
    start();
    sign_in_token("tok-a");
    service.set_answer("shared_list", 200, R"({"chats":[],"me":"acc-1","v":1})");
    service.set_answer("shared_since", 200, R"({"deleted":[],"messages":[]})");
    // shared_since empties the cache, so the shared_list after it reaches the service. The lambda
    // returns nothing because ASSERT_TRUE needs a void function around it.
    auto const since = [&] { ASSERT_TRUE(call(*engine, "shared_since", json::Object {{"chat", "c"}})); };
    auto const first = call_shared(*engine, "shared_list", json::Object {});
    ASSERT_TRUE(first) << first.error().full_text();

    // The service is asked again after the cache was emptied; the same text is the same answer.
    since();
    auto const same = call_shared(*engine, "shared_list", json::Object {});
    ASSERT_TRUE(same);
    EXPECT_EQ(service.requests("shared_list").size(), 2U);
    // The request was made, but equal pointers show that the unchanged text led back to the answer
    // parsed before.
    EXPECT_EQ(first->get(), same->get());

    // A changed text, a refusal and a text that is no JSON are each read as they come.
    struct Case {
        int status;
        std::string body;
        // Compact JSON when the op succeeds, the error's text when it is refused.
        std::string answer;
    };
    // v 2 comes again after a refusal, and v 1 after a text that is not JSON, so a leftover from
    // the step before would show as wrong content.
    std::vector<Case> const cases {
        {200, R"({"chats":[],"me":"acc-1","v":2})", R"({"chats":[],"me":"acc-1","v":2})"},
        {500, R"({"error":"down"})", "down"},
        {200, R"({"chats":[],"me":"acc-1","v":2})", R"({"chats":[],"me":"acc-1","v":2})"},
        {200, "not json", R"({"error":"unexpected answer from the sign-in service"})"},
        {200, R"({"chats":[],"me":"acc-1","v":1})", R"({"chats":[],"me":"acc-1","v":1})"},
    };
    for (auto const& c : cases) {
        since();
        service.set_answer("shared_list", c.status, c.body);
        auto const read = call_shared(*engine, "shared_list", json::Object {});
        EXPECT_EQ(read ? json::to_string(**read) : read.error().message(), c.answer) << c.body;
    }
    EXPECT_EQ(json::to_string(**first), R"({"chats":[],"me":"acc-1","v":1})");

    // Another account's token reads the same text for itself.
    since();
    sign_in_token("tok-b");
    auto const other = call_shared(*engine, "shared_list", json::Object {});
    ASSERT_TRUE(other) << other.error().full_text();
    // Equal content in two separate objects: the answer remembered for one token is not handed to
    // another, even when the text is the same.
    EXPECT_NE(other->get(), first->get());
    EXPECT_EQ(**other, **first);
}

} // namespace
} // namespace qlm::account::test
