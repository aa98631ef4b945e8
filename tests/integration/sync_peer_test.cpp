// The peer endpoints of a running node, called by a scripted peer on the node's own sealing:
// every refusal word for word, and nothing written outside the synced places.

#include "core/base/encoding.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/sync/sync.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/name_characters.hpp"
#include "tests/support/raw_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

namespace stdfs = std::filesystem;
using qlm::test_support::get;
using qlm::test_support::put;
using qlm::test_support::RawSocket;

// 64 hex digits, so 32 bytes once decoded. pair() writes this same text into the node's
// secrets.toml while signing() and send() use it on the peer's side, so both ends must go on
// sharing this one constant.
constexpr char TEAM_KEY_HEX[] = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

// Turns hex text into the fixed-size key that the sync calls take. The copy does not check
// lengths, so the text must not decode to more bytes than a TeamKey holds; a shorter one leaves
// the tail zero, because the key starts out zeroed.
qlm::sync::TeamKey key_of(std::string_view hex)
{
    auto const bytes = QLM_MUST(qlm::encoding::hex_decode(hex));
    qlm::sync::TeamKey key {};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// Wall-clock time in whole seconds since the epoch, the form that goes into x-qlm-ts. It has to be
// the system clock: a steady clock counts from an arbitrary start and could not be compared with
// the node's own time.
std::int64_t now_s()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Seals the plain text as a peer does and carries the result in a std::string, the type a request
// body takes. The size is passed along with the pointer because sealed bytes may contain zeros, at
// which a plain C string would end.
std::string sealed(qlm::sync::TeamKey const& key, std::string_view plain)
{
    auto const bytes = qlm::sync::seal_with_team_key(key, qlm::encoding::bytes_of(plain));
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

// The signing headers; each left out takes the sound value.
struct Signed {
    // Goes into both the header and the signature, unless sig is given too. To send an id that the
    // signature does not cover, set node and sig together.
    std::optional<std::string> node;
    // Kept as text rather than a number, so that a case can send an empty time or a word such as
    // "soon".
    std::optional<std::string> ts;
    // The path that is signed, not the one that is requested: the request still goes to the path
    // handed to call() or head_of(). Setting it gives a signature that is valid for some other
    // route.
    std::optional<std::string> path;
    // Sent exactly as given. The path above then has no effect, while node and ts still fill their
    // headers.
    std::optional<std::string> sig;
};

// Plays a peer against a node that starts unpaired. A test calls pair() when it wants the team key
// in place, then uses send() for a sound sealed request, call() to spoil the signature or the
// body, and head_of() with a RawSocket to control the bytes on the wire.
class SyncPeerTest : public qlm::test_support::LocalNodeTest {
protected:
    void SetUp() override
    {
        start();
        // Requests and raw sockets alike need a real port. A fatal failure in SetUp keeps the test
        // body from running, so a node that did not come up shows here and not as a row of failed
        // requests.
        ASSERT_GT(m_node->port(), 0);
    }

    // The node has no signed-in account in these tests, so its files lie under "guest". Paths in
    // sync records, such as agents/ada/notes.md, are relative to this directory.
    stdfs::path account() const { return root() / "accounts" / "guest"; }

    // Writes the key while the node is already running. No restart follows: in the unsigned-body
    // test the same node answers "not paired" before this call and "peer signature rejected" after
    // it.
    void pair() const { put(account() / "secrets.toml", std::string("sync_team_key = \"") + TEAM_KEY_HEX + "\"\n"); }

    // Builds the three signing headers. Node and time are settled first because the signature
    // covers them; the same two values must then go into the headers, or a request meant to be
    // sound would be refused.
    static qlm::http::Headers signing(std::string const& path, Signed const& how)
    {
        auto const key = key_of(TEAM_KEY_HEX);
        auto const node = how.node.value_or("peer-script");
        auto const ts = how.ts.value_or(std::to_string(now_s()));
        // value_or computes its argument even when it is not needed, so a signature is made here
        // in any case and dropped when how.sig is set.
        auto const sig = how.sig.value_or(qlm::sync::sign_peer_request(key, node, ts, how.path.value_or(path)));
        qlm::http::Headers headers;
        headers.add("x-qlm-node", node);
        headers.add("x-qlm-ts", ts);
        headers.add("x-qlm-sig", sig);
        return headers;
    }

    // Posts the body as it stands, so the caller seals it first. The path is signed just as it is
    // requested, query string included, unless how.path says otherwise.
    qlm::http::Response call(std::string const& path, std::string body, Signed how) const
    {
        auto headers = signing(path, how);
        headers.add("content-type", "application/octet-stream");
        return m_node->request("POST", path, std::move(headers), std::move(body));
    }

    // A request's head alone, as a peer sends it before its body; `framing` gives the body's length.
    std::string head_of(
        std::string const& path, std::optional<Signed> const& how, std::string const& framing) const
    {
        // The request is written out by hand so that a test can send the head and hold back the
        // body. The framing lines must each end in CRLF themselves, since the signing headers or
        // the closing blank line follow directly.
        std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_node->port())
            + "\r\nContent-Type: application/octet-stream\r\n" + framing;
        // Nothing at all and an empty Signed differ: std::nullopt sends no signing headers, while
        // Signed {} sends a complete and valid set.
        if (how) {
            for (auto const& header : signing(path, *how))
                head += header.name + ": " + header.value + "\r\n";
        }
        // The empty line ends the head. From here on the node can decide whether it wants the
        // body.
        return head + "\r\n";
    }

    // A correctly signed request with the sealed record.
    qlm::http::Response send(std::string const& path, std::string_view record) const
    {
        // The empty braces are a Signed with nothing set, so node id, time, path and signature all
        // take their sound values.
        return call(path, sealed(key_of(TEAM_KEY_HEX), record), {});
    }

    // Opens a sealed answer with the team key. When that fails it records the failure and returns
    // an empty text, so the test goes on and its next comparison or parse fails as well, with the
    // reason already printed.
    std::string opened(qlm::http::Response const& answer) const
    {
        auto plain = qlm::sync::open_with_team_key(key_of(TEAM_KEY_HEX), qlm::encoding::bytes_of(answer.body));
        EXPECT_TRUE(plain) << plain.error().message();
        return plain ? std::string(plain->begin(), plain->end()) : std::string();
    }
};

// The sender's own record. It is the whole body of a manifest request and the "from" field of a
// pull. The addresses list may be empty but must be there: a Hello without it is answered with
// 400.
std::string const HELLO = R"({"id":"peer-script","name":"Script","addresses":[],"ts":""})";

// pair() is left out on purpose. The requests have neither signing headers nor a body, yet the
// answer names the missing pairing, so that is looked at before the signature and the seal.
TEST_F(SyncPeerTest, RefusesEveryRequestWithoutATeamKey)
{
    for (auto const* path : {"/api/sync/peer/manifest", "/api/sync/peer/pull", "/api/sync/peer/push"}) {
        SCOPED_TRACE(path);
        auto const answer = m_node->request("POST", path, {}, "");
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.body, R"({"error":"this node is not paired with a team yet"})");
    }
}

// Each case spoils one thing and leaves the rest sound, so the answer shows which check refused
// it. The signature cases carry a body that would open; the body cases carry a valid signature.
TEST_F(SyncPeerTest, RefusesBadSignaturesAndSealsWordForWord)
{
    pair();
    auto const key = key_of(TEAM_KEY_HEX);
    auto other = key;
    // One changed bit gives a different team's key. A body sealed with it is well formed and long
    // enough, but does not open with the node's key.
    other[0] ^= 1;
    auto const body = sealed(key, HELLO);
    auto flipped = body;
    // The length stays the same, so this body passes the "too short" check and fails on opening.
    // The xor yields an int, hence the cast back to char.
    flipped[30] = static_cast<char>(flipped[30] ^ 4);
    // Taken once for the whole test, because a signature covers its time. The cases that bring a
    // ready-made signature must send the very second it was made for; a fresh now_s() could
    // already be one higher.
    auto const now = now_s();
    auto upper = qlm::sync::sign_peer_request(key, "peer-script", std::to_string(now), "/api/sync/peer/manifest");
    // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
    // stay as they are, so the result is the right signature in the wrong letter case.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string const manifest = "/api/sync/peer/manifest";
    std::string const signature = R"({"error":"peer signature rejected"})";
    std::string const tampered = R"({"error":"sealed body did not open: wrong team key or tampered"})";
    struct Case {
        char const* name;
        std::string body;
        Signed how;
        int status;
        std::string answer; // empty: only the start checked
    };
    // In the rows, {{}, time, {}, {}} sets the time alone and signs it properly, so a refusal is
    // down to the 400 seconds and not to the signature's bytes. Under "signed under another node
    // id" the header says someone-else while the signature was made for peer-script.
    Case const cases[] = {
        {"stale by 400 s", body, {{}, std::to_string(now - 400), {}, {}}, 401, signature},
        {"ahead by 400 s", body, {{}, std::to_string(now + 400), {}, {}}, 401, signature},
        {"no time", body, {{}, "", {}, {}}, 401, signature},
        {"time not a number", body, {{}, "soon", {}, {}}, 401, signature},
        {"upper-case signature", body, {{}, std::to_string(now), {}, upper}, 401, signature},
        {"signed for another path", body, {{}, {}, "/api/sync/peer/pull", {}}, 401, signature},
        {"signed under another node id", body,
            {"someone-else", std::to_string(now), {},
                qlm::sync::sign_peer_request(key, "peer-script", std::to_string(now), manifest)},
            401, signature},
        {"39 bytes", body.substr(0, 39), {}, 401, R"({"error":"sealed body too short"})"},
        {"empty body", "", {}, 401, R"({"error":"sealed body too short"})"},
        {"a flipped bit", flipped, {}, 401, tampered},
        {"another team's key", sealed(other, HELLO), {}, 401, tampered},
        {"not JSON", sealed(key, "hello?"), {}, 400, R"({"error":"peer body: )"},
        {"a Hello without addresses", sealed(key, R"({"id":"x","name":"y"})"), {}, 400,
            R"({"error":"peer body: missing field `addresses`)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const answer = call(manifest, c.body, c.how);
        EXPECT_EQ(answer.status, c.status);
        // A 401 has a fixed text and is compared whole. A 400 goes on with details of what the
        // parser found, so its known beginning is enough.
        if (c.status == 401)
            EXPECT_EQ(answer.body, c.answer);
        else
            EXPECT_TRUE(answer.body.starts_with(c.answer)) << answer.body;
    }
    // A query string plays no part in the check.
    auto const with_query = call(manifest + "?x=1", body, {{}, {}, manifest, {}});
    // The request went to ...manifest?x=1 but was signed for the bare path, which how.path
    // supplies. Without that override call() would have signed the query as well.
    EXPECT_EQ(with_query.status, 200);
    // Nobody was taken in by the refusals; the accepted one remembers its sender.
    auto const config = get(account() / "config.toml");
    // This id is sent by one refused case and no accepted one, so finding it here would mean that
    // a refused request had still left its sender in the config.
    EXPECT_EQ(config.find("someone-else"), std::string::npos);
    EXPECT_NE(config.find("peer-script"), std::string::npos);
}

// Nothing the signature covers is in the body, so a caller without the key is refused before any
// byte of it is asked for or read, and the connection closes.
TEST_F(SyncPeerTest, AnUnsignedBodyIsRefusedOnItsHeadAlone)
{
    std::string const push = "/api/sync/peer/push";
    // Expect: 100-continue makes the node's choice visible: to get the body it must first say so.
    // The length is large but within the push route's limit; above it the answer would be 413, as
    // the test with 101'000'000 bytes shows.
    std::string const asking = "Content-Length: 100000000\r\nExpect: 100-continue\r\n";
    // Sends a head and nothing after it, then returns the status line and body as one text. Every
    // call opens its own socket, since the node closes the connection after a refusal.
    auto const refused = [&](std::optional<Signed> const& how, std::string const& framing) {
        RawSocket raw(m_node->port());
        EXPECT_TRUE(raw.send(head_of(push, how, framing)));
        auto const said = raw.read_until_closed();
        EXPECT_TRUE(raw.peer_closed()) << said;
        // An interim 100 Continue would mean that the node had asked for the body before it
        // refused.
        EXPECT_EQ(said.find("100 Continue"), std::string::npos) << said;
        return qlm::test_support::status_and_body(said);
    };
    // Asked before pair(), so the missing team key is the reason given. After pairing the same
    // head gets the signature refusal instead.
    EXPECT_EQ(refused(std::nullopt, asking),
        R"(HTTP/1.1 401 Unauthorized {"error":"this node is not paired with a team yet"})");

    pair();
    std::string const rejected = R"(HTTP/1.1 401 Unauthorized {"error":"peer signature rejected"})";
    struct Case {
        char const* name;
        std::optional<Signed> how;
        std::string framing;
    };
    // The last two rows leave out the Expect header: one declares a length, the other comes in
    // chunks and gives none. Neither sends a single body byte, so an answer that waited for the
    // body would not arrive.
    Case const cases[] = {
        {"no signature", std::nullopt, asking},
        {"a made-up one", Signed {"n", "1", {}, "00"}, asking},
        {"stale by 400 s", Signed {{}, std::to_string(now_s() - 400), {}, {}}, asking},
        {"signed for another route", Signed {{}, {}, "/api/sync/peer/pull", {}}, asking},
        {"a body sent without asking", std::nullopt, "Content-Length: 100000000\r\n"},
        {"a body in chunks", std::nullopt, "Transfer-Encoding: chunked\r\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused(c.how, c.framing), rejected);
    }

    // Signed, the same head is asked for its body.
    RawSocket raw(m_node->port());
    // The counterpart to the refusals: with a valid signature the same framing gets the interim
    // answer. The test stops there and does not send the 100,000,000 bytes.
    ASSERT_TRUE(raw.send(head_of(push, Signed {}, asking)));
    EXPECT_TRUE(raw.read_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n"));
}

// A body over the route's limit never reaches the checks: a peer that sends a large bundle learns
// that it was too large, not that its key was wrong.
TEST_F(SyncPeerTest, ABodyOverTheRoutesLimitIsRefusedBeforeAnyCheck)
{
    // With the key in place the signed requests below would pass the signature check, so the limit
    // alone can be what refuses them.
    pair();
    std::string const too_large
        = "HTTP/1.1 413 Payload Too Large Failed to buffer the request body: length limit exceeded";
    struct Case {
        char const* path;
        std::size_t length;
    };
    // The limits differ by route, so each length is chosen to lie above its own: 3 MiB for
    // manifest and pull, and 101,000,000 bytes for push, which still accepts a declared
    // 100,000,000.
    Case const cases[] = {
        {"/api/sync/peer/manifest", 3 * 1024 * 1024},
        {"/api/sync/peer/pull", 3 * 1024 * 1024},
        {"/api/sync/peer/push", 101'000'000},
    };
    for (auto const& c : cases) {
        // Signed and unsigned heads must get the same 413. If the signature were looked at first,
        // the unsigned one would come back as 401.
        for (auto const& how : {std::optional<Signed>(), std::optional<Signed>(Signed {})}) {
            SCOPED_TRACE(std::string(c.path) + (how ? " signed" : " unsigned"));
            // Refused on the declared length: the body is never sent.
            RawSocket raw(m_node->port());
            ASSERT_TRUE(
                raw.send(head_of(c.path, how, "Content-Length: " + std::to_string(c.length) + "\r\n")));
            auto const said = raw.read_until_closed();
            EXPECT_TRUE(raw.peer_closed()) << said;
            EXPECT_EQ(qlm::test_support::status_and_body(said), too_large);
        }
    }

    // In chunks the length shows only as they come: one byte past the limit, a signed body is
    // refused so too.
    RawSocket raw(m_node->port());
    // This one has to be signed. A chunked head declares no length to refuse, so an unsigned one
    // would be answered with 401 on the head alone.
    ASSERT_TRUE(raw.send(head_of("/api/sync/peer/manifest", Signed {}, "Transfer-Encoding: chunked\r\n")));
    // Chunk sizes are in hex: 200000 is 2,097,152 bytes, exactly 2 MiB, and the next chunk adds
    // the one byte that goes over. The result of send is not checked, because the node may answer
    // and close while bytes are still on their way.
    raw.send("200000\r\n" + std::string(2 * 1024 * 1024, 's') + "\r\n1\r\ns\r\n0\r\n\r\n");
    EXPECT_EQ(qlm::test_support::status_and_body(raw.read_until_closed()), too_large);
}

TEST_F(SyncPeerTest, AnswersSealedRecordsAndWritesOnlyIntoSyncedPlaces)
{
    pair();
    put(account() / "agents" / "ada" / "notes.md", "notes");
    // A link inside the synced agents directory that leads out of it. Anything that followed it
    // would read or write in m_dir.path().
    stdfs::create_symlink(m_dir.path(), account() / "agents" / "away");
    auto const manifest = send("/api/sync/peer/manifest", HELLO);
    ASSERT_EQ(manifest.status, 200) << manifest.body;
    EXPECT_EQ(*manifest.headers.get("content-type"), "application/octet-stream");
    auto const read = qlm::records::manifest_from_json(opened(manifest));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->node.id, "node-test");
    // Of all that lies in the account directory, config.toml and secrets.toml included, just the
    // one note is offered, and the linked directory adds nothing.
    ASSERT_EQ(read->files.size(), 1U);
    EXPECT_EQ(read->files[0].path, "agents/ada/notes.md");

    // Asks for one synced file and three that must not go out: a path that climbs with "..", the
    // config file, and a path through the link. They and the unknown session are left out without
    // an error, so the answer is still 200.
    auto const pull = send("/api/sync/peer/pull",
        R"({"from":{"id":"peer-script","name":"Script","addresses":[],"ts":""},"files":["agents/ada/notes.md",)"
        R"("../../config.toml","config.toml","agents/away/x"],"sessions":["none"],"messages_for":[]})");
    ASSERT_EQ(pull.status, 200) << pull.body;
    auto const bundle = qlm::records::bundle_from_json(opened(pull));
    ASSERT_TRUE(bundle) << bundle.error().message();
    ASSERT_EQ(bundle->files.size(), 1U);
    EXPECT_EQ(bundle->files[0].path, "agents/ada/notes.md");
    EXPECT_TRUE(bundle->sessions.empty());

    auto const b64 = [](std::string_view text) { return qlm::encoding::base64_encode(text); };
    // Four rows, of which the last alone lies in a synced place. Its mtime_ms of 1000 is what the
    // later pushes are measured against.
    std::string const push = R"({"from":null,"files":[)"
                             R"({"path":"../escaped.md","mtime_ms":1,"content_b64":")" + b64("x") + R"("},)"
                             R"({"path":"config.toml","mtime_ms":1,"content_b64":")" + b64("x") + R"("},)"
                             R"({"path":"agents/away/planted.md","mtime_ms":1,"content_b64":")" + b64("x") + R"("},)"
                             R"({"path":"agents/ada/new.md","mtime_ms":1000,"content_b64":")" + b64("new") + R"("}],)"
                             R"("sessions":[],"messages":[],"tombstones":[]})";
    auto const first = send("/api/sync/peer/push", push);
    ASSERT_EQ(first.status, 200) << first.body;
    // The count covers files really written: 1 out of the 4 sent.
    EXPECT_EQ(opened(first), R"({"files":1,"sessions":0,"messages":0})");
    auto const again = send("/api/sync/peer/push", push);
    ASSERT_EQ(again.status, 200) << again.body;
    // The same bundle again has the same time, 1000, and an equal time does not count as newer, so
    // nothing is written and the count is 0. A peer can therefore repeat a push without harm.
    EXPECT_EQ(opened(again), R"({"files":0,"sessions":0,"messages":0})");
    EXPECT_EQ(get(account() / "agents" / "ada" / "new.md"), "new");
    EXPECT_FALSE(stdfs::exists(account() / "agents" / "escaped.md"));
    // The link points at this directory, so a write through agents/away would have put the file
    // here.
    EXPECT_FALSE(stdfs::exists(m_dir.path() / "planted.md"));
    EXPECT_EQ(get(account() / "config.toml").find("\nx"), std::string::npos);

    // An older copy after a newer one changes nothing.
    std::string const older = R"({"files":[{"path":"agents/ada/new.md","mtime_ms":999,"content_b64":")" + b64("old")
        + R"("}]})";
    // 999 against the stored 1000. The body also leaves out "from", "sessions" and "messages",
    // which a push may do.
    auto const late = send("/api/sync/peer/push", older);
    ASSERT_EQ(late.status, 200) << late.body;
    EXPECT_EQ(opened(late), R"({"files":0,"sessions":0,"messages":0})");
    EXPECT_EQ(get(account() / "agents" / "ada" / "new.md"), "new");

    // A faulty row refuses the whole body: nothing of it is applied.
    auto const faulty = send("/api/sync/peer/push",
        R"({"files":[{"path":"agents/ada/late.md","mtime_ms":1,"content_b64":"eA=="}],)"
        R"("sessions":[{"id":"s1","agent":"a"}]})");
    EXPECT_EQ(faulty.status, 400);
    EXPECT_TRUE(faulty.body.starts_with(R"({"error":"peer body: missing field `title`)")) << faulty.body;
    EXPECT_FALSE(stdfs::exists(account() / "agents" / "ada" / "late.md"));
}

// A peer's files whose names hold hidden characters (agents, their files, skills, chat files) are
// left out of the bundle, the rest of which comes in; no agent is listed under such a slug.
TEST_F(SyncPeerTest, APushedNameWithHiddenCharactersIsLeftOut)
{
    pair();
    auto const b64 = [](std::string_view text) { return qlm::encoding::base64_encode(text); };
    // Starts with the one row that is to be kept, so that each row added below can begin with its
    // own comma.
    std::string files = R"({"path":"agents/plain/agent.toml","mtime_ms":1000,"content_b64":")"
        + b64("name = \"Plain\"\n") + R"("})";
    auto const& characters = qlm::test_support::forbidden_name_characters();
    // The index goes into the agent's slug, so every character gets an agent path of its own.
    // c.json is pasted straight into the JSON text and must therefore already be written as a JSON
    // string needs it.
    for (std::size_t i = 0; i < characters.size(); ++i) {
        auto const& c = characters[i];
        for (auto const& path :
            {"agents/a" + c.json + std::to_string(i) + "/agent.toml", "agents/plain/x" + c.json + "txt.exe",
                "skills/s" + c.json + "/SKILL.md", "sessions/c1/files/f" + c.json + ".txt"})
            files += R"(,{"path":")" + path + R"(","mtime_ms":1000,"content_b64":")"
                + b64("name = \"Hidden\"\n") + R"("})";
    }
    auto const pushed = send(
        "/api/sync/peer/push", R"({"from":null,"files":[)" + files + R"(],"sessions":[],"messages":[]})");
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    // With n characters the bundle holds 1 + 4n file rows, and the count says that one was stored.
    // The status is still 200: a bad name costs its own row, not the bundle.
    EXPECT_EQ(opened(pushed), R"({"files":1,"sessions":0,"messages":0})");

    auto const agents = m_node->request("GET", "/api/agents");
    ASSERT_EQ(agents.status, 200) << agents.body;
    auto const listed = QLM_MUST(qlm::json::parse(agents.body));
    ASSERT_EQ(listed.array().size(), 1U) << agents.body;
    EXPECT_EQ(listed.array()[0]["slug"].string(), "plain");
    // The agents list would not show a stray skill or chat file, so the whole account tree on disk
    // is walked as well.
    for (auto const& entry : stdfs::recursive_directory_iterator(account()))
        EXPECT_FALSE(qlm::fs::has_forbidden_name_character(entry.path().filename().native())) << entry.path();
}

// A peer that asks for every chat at once, as an older copy does, is answered with whole chats up
// to a bundle's bounds, and with the others when it asks for them again.
TEST_F(SyncPeerTest, APullIsAnsweredWithinABundlesBounds)
{
    pair();
    qlm::records::Bundle chats;
    // 1 MiB for each message. With three messages to a chat and three chats, the store holds a
    // little over 9 MiB of text to choose from.
    std::string const content(1 << 20, 'x');
    for (auto const* id : {"c1", "c2", "c3"}) {
        chats.sessions.push_back({id, "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z",
            "2026-01-01T00:00:01Z", "peer-script"});
        for (int n = 0; n < 3; ++n) {
            chats.messages.push_back({std::string(id) + "-" + std::to_string(n), id, "user", content, std::nullopt,
                "text", std::nullopt, "2026-01-01T00:00:0" + std::to_string(2 + n) + "Z", "peer-script"});
        }
    }
    std::string pushed;
    qlm::records::encode_bundle(pushed, chats);
    auto const stored = send("/api/sync/peer/push", pushed);
    ASSERT_EQ(stored.status, 200) << stored.body;
    // All nine messages go in with one push: the bounds tested below apply to what a pull answers,
    // not to what a push may bring.
    EXPECT_EQ(opened(stored), R"({"files":0,"sessions":3,"messages":9})");

    // Asks for the messages of the given chats and returns the ids of the chats that came, in
    // order. The size is measured on the opened text, before sealing adds to it.
    auto const pull = [&](std::string const& ids) {
        auto const answer = send("/api/sync/peer/pull",
            R"({"from":)" + HELLO + R"(,"files":[],"sessions":[],"messages_for":[)" + ids + "]}");
        EXPECT_EQ(answer.status, 200) << answer.body;
        auto const text = opened(answer);
        EXPECT_LE(text.size(), qlm::sync::PEER_BUNDLE_LIMIT);
        auto bundle = qlm::records::bundle_from_json(text);
        EXPECT_TRUE(bundle) << bundle.error().message();
        std::vector<std::string> chats_sent;
        for (auto const& row : bundle ? bundle->messages : std::vector<qlm::records::MessageRow> {}) {
            // Compares with the last id only, so c1, c1, c1, c2 becomes c1, c2. A chat whose rows
            // were split up by another's would be listed twice and fail the comparison.
            if (chats_sent.empty() || chats_sent.back() != row.session_id)
                chats_sent.push_back(row.session_id);
        }
        return chats_sent;
    };
    // Two chats make about 6 MiB and fit; the third would bring it to about 9 MiB, so it is held
    // back as a whole. The second pull, which asks for c3 alone, then gets it.
    EXPECT_EQ(pull(R"("c1","c2","c3")"), (std::vector<std::string> {"c1", "c2"}));
    EXPECT_EQ(pull(R"("c3")"), std::vector<std::string> {"c3"});
}

} // namespace
