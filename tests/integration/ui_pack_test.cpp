// Interface packs through the real node: the test program trusts the test key, a fake download
// service on 127.0.0.1 serves ui/pack.json, the archives and version.json.

#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/pack_signer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ui_pack_test {

namespace {

namespace fs = std::filesystem;
using qlm::fakes::FakeHttpServer;
using qlm::fakes::FakeReply;
using qlm::fakes::RecordedRequest;
using qlm::test_support::make_pack_archive;
using qlm::test_support::PackMember;
using qlm::test_support::put;
using qlm::test_support::read_file;
using qlm::test_support::RunningNode;
using qlm::test_support::sha256_hex;
using qlm::test_support::sign_pack;
using qlm::test_support::wait_until;

// Differs from the built-in page, so the body of GET / tells which of the two is being served.
constexpr char PACK_PAGE[] = "<html>from the pack</html>";

// The download service: every path answers what the test put there last, 404 otherwise.
class PackService {
public:
    PackService()
    {
        // One handler on the prefix "/" takes each GET and looks the path up when the request
        // comes, so a test can swap files while the node runs. It captures this, so the service
        // must stay at the address where it was built.
        m_server.on_prefix("GET", "/").handle([this](RecordedRequest const& request) {
            // Requests are answered while the test may be in put_file, so both take the lock
            // around the map.
            std::lock_guard lock(m_mutex);
            auto const found = m_files.find(request.path);
            if (found == m_files.end())
                return FakeReply {.status = 404, .body = "not here"};
            return FakeReply {.status = 200, .body = found->second};
        });
    }

    void put_file(std::string path, std::string bytes)
    {
        std::lock_guard lock(m_mutex);
        m_files[std::move(path)] = std::move(bytes);
    }

    // An index offering one signed pack of these bytes under `file`.
    void offer(std::uint64_t seq, std::string const& archive, std::string const& file = "p.tar.gz",
        std::string notes = "new screens")
    {
        // The signature covers the app version, the sequence number and the digest together;
        // changing one of them in the index alone makes it stop matching.
        auto const digest = sha256_hex(archive);
        // The archive goes up before the index. With the node's loop running, a round between the
        // two in the other order would read the new digest and fetch the old bytes.
        put_file("/ui/" + file, archive);
        put_index(seq, file, digest, sign_pack("1.0.0", seq, digest), notes);
    }

    // Digest and signature are taken as given and not checked against the archive, which lets the
    // refusal cases publish an index that does not add up.
    void put_index(std::uint64_t seq, std::string const& file, std::string const& digest, std::string const& sig,
        std::string const& notes = "")
    {
        put_file("/ui/pack.json",
            qlm::json::to_string(qlm::json::Object {{"packs",
                qlm::json::Array {qlm::json::Object {{"app", "1.0.0"}, {"file", file}, {"notes", notes},
                    {"seq", seq}, {"sha256", digest}, {"sig", sig}}}}}));
    }

    // Counts since the service started, matching the path exactly. Tests compare two readings or
    // expect zero.
    std::size_t requests_for(std::string_view path) const
    {
        std::size_t count = 0;
        for (auto const& request : m_server.requests())
            count += request.path == path ? 1 : 0;
        return count;
    }

    // The configured address ends in /account/, yet the node asks for /ui/pack.json and
    // /version.json: it takes the host from this address and not the path.
    std::string service_url() const { return m_server.url("/account/"); }
    std::string base() const { return m_server.url(); }

private:
    FakeHttpServer m_server;
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_files;
};

// The smallest pack that is accepted: index.html and app.js. The leading "./" on the first name
// shows that such names are taken as index.html.
std::string sound_pack(std::string page = PACK_PAGE)
{
    return make_pack_archive({{"./index.html", std::move(page)}, {"app.js", "console.log(1)"}});
}

// SetUp writes the config and starts nothing. Each test calls start itself, so it can first place
// an offer or files on disk, and can start again on the same folder to see what is loaded from
// there.
class NodeUiPack : public qlm::test_support::LocalNodeTest {
protected:
    void SetUp() override { write_config("\n[account]\nservice_url = \"" + service.service_url() + "\"\n"); }

    // try_emplace keeps a value the test passed in; otherwise the first round is 86,400,000 ms
    // away, which is one day. The default program is the one that trusts the test key.
    RunningNode& start(std::map<std::string, std::string> env = {}, std::string program = QLM_TEST_KEY_PROGRAM)
    {
        // The loop stays quiet unless a test wants it.
        env.try_emplace("QLM_UI_PACK_FIRST_MS", "86400000");
        return launch(std::move(env), std::move(program));
    }

    // The POST runs a check and answers with the status after it, so a test can look at the page
    // and the disk right away without waiting.
    qlm::json::Value post_check() const
    {
        auto const answer = m_node->request("POST", "/api/ui-pack");
        auto value = qlm::json::parse(answer.body);
        EXPECT_TRUE(value) << answer.body;
        return value ? *value : qlm::json::Value();
    }

    // Expects the check to be refused. A body that is not JSON is returned whole, so the failed
    // comparison shows what came back.
    std::string check_error() const
    {
        auto const answer = m_node->request("POST", "/api/ui-pack");
        EXPECT_EQ(answer.status, 400) << answer.body;
        auto const value = qlm::json::parse(answer.body);
        return value ? std::string((*value)["error"].as_string().value_or("")) : answer.body;
    }

    std::string page() const { return m_node->request("GET", "/").body; }
    fs::path pack_folder() const { return root() / "ui-pack"; }

    // Constructed with the fixture, so its address is known when SetUp writes the config.
    PackService service;
};

TEST_F(NodeUiPack, InstallsServesAndLoadsAgainUntilTheArchiveChangesOnDisk)
{
    start();
    // Sequence number 0 means that no pack is in use.
    auto const before = qlm::json::parse(m_node->request("GET", "/api/ui-pack").body).value();
    EXPECT_EQ(qlm::json::to_string(before), R"({"app":"1.0.0","enabled":true,"notes":"","seq":0})");
    // Kept for the end of the test, where the node must fall back to exactly this page.
    auto const built_in = page();

    service.offer(3, sound_pack());
    auto const status = post_check();
    EXPECT_EQ(qlm::json::to_string(status), R"({"app":"1.0.0","enabled":true,"notes":"new screens","seq":3})");
    // The same process now serves the pack; no restart was needed.
    EXPECT_EQ(page(), PACK_PAGE);
    // A file the pack lacks still comes built in.
    EXPECT_EQ(m_node->request("GET", "/app.js").body, "console.log(1)");
    auto const record = qlm::json::parse(read_file(pack_folder() / "active.json")).value();
    EXPECT_EQ(record["seq"].as_u64(), 3u);
    // The archive is stored as it was downloaded. The comparison relies on make_pack_archive
    // giving the same bytes for the same members.
    EXPECT_EQ(read_file(pack_folder() / "pack.tar.gz"), sound_pack());
    EXPECT_NE(m_node->log().find("interface pack 3 installed"), std::string::npos) << m_node->log();

    // Nothing newer: the archive is not asked for again.
    auto const fetched = service.requests_for("/ui/p.tar.gz");
    EXPECT_EQ(post_check()["seq"].as_u64(), 3u);
    // An unchanged count shows that the index alone was enough to decide there is nothing to do.
    EXPECT_EQ(service.requests_for("/ui/p.tar.gz"), fetched);

    // A fresh start has to load the pack from the folder; the log line says "in use" this time and
    // not "installed".
    start();
    EXPECT_NE(m_node->log().find("interface pack 3 in use"), std::string::npos) << m_node->log();
    EXPECT_EQ(page(), PACK_PAGE);

    auto archive = read_file(pack_folder() / "pack.tar.gz");
    // Flipping one bit in the middle keeps the size the same, so the checksum is what has to
    // notice.
    archive[archive.size() / 2] = static_cast<char>(archive[archive.size() / 2] ^ 1);
    put(pack_folder() / "pack.tar.gz", archive);
    start();
    EXPECT_NE(m_node->log().find("interface pack on disk not used: checksum changed on disk"), std::string::npos)
        << m_node->log();
    // A pack that fails its check at start is removed from disk, so the next start does not meet
    // it again.
    EXPECT_FALSE(fs::exists(pack_folder()));
    EXPECT_EQ(page(), built_in);
}

TEST_F(NodeUiPack, RefusedPacksChangeNothing)
{
    start();
    // offer is a function so that each case is published only when its turn comes. fetched says
    // whether the archive should have been asked for before the refusal.
    struct Case {
        std::string name;
        std::function<void()> offer;
        std::string error;
        bool fetched;
    };
    std::string const archive = sound_pack();
    std::vector<PackMember> many;
    // 1,998 files plus index.html and app.js make exactly 2,000, the largest count accepted;
    // too_many adds one more.
    for (int i = 0; i < 1998; ++i)
        many.push_back({"f/" + std::to_string(i), "x"});
    many.push_back({"index.html", "i"});
    many.push_back({"app.js", "a"});
    auto too_many = many;
    too_many.push_back({"one-more", "x"});
    // 20 MiB is 20 x 1,048,576 = 20,971,520 bytes, and this is one more.
    std::string const over_limit(20'971'521, 'x');
    // Signature and file name are judged from the index, so those cases expect no download; the
    // rest need the bytes. "p..tar.gz" has no slash and is refused for its two dots. The first
    // case signs number 6 but publishes 5. The bomb's page is 80 x 1,048,576 + 1 = 83,886,081 zero
    // bytes, which compress far below the download limit, so it is the unpacked size that stops
    // it.
    std::vector<Case> const cases = {
        {"wrong signature",
            [&] { service.put_index(5, "p.tar.gz", sha256_hex(archive), sign_pack("1.0.0", 6, sha256_hex(archive))); },
            "signature does not match", false},
        {"climbing file name", [&] { service.offer(5, archive, "../p.tar.gz"); }, "bad pack file name", false},
        {"file name with a folder", [&] { service.offer(5, archive, "ui/p.tar.gz"); }, "bad pack file name", false},
        {"file name with dots", [&] { service.offer(5, archive, "p..tar.gz"); }, "bad pack file name", false},
        {"one byte over 20 MiB", [&] { service.offer(5, over_limit); }, "pack is too large", true},
        {"2,001 files", [&] { service.offer(5, make_pack_archive(too_many)); }, "pack is too large", true},
        {"a climbing member", [&] { service.offer(5, make_pack_archive({{"index.html", "i"}, {"app.js", "a"},
                                                           {"../x", "x"}})); },
            "bad name in pack: ../x", true},
        {"no app.js", [&] { service.offer(5, make_pack_archive({{"index.html", "i"}})); },
            "pack is missing index.html or app.js", true},
        {"upper-case digest",
            [&] {
                // The signature is made over the upper-case text, so it matches and the archive is
                // fetched. The refusal comes afterwards, because the digest is compared as text
                // with a lower-case one.
                std::string digest = sha256_hex(archive);
                for (auto& c : digest)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                service.put_file("/ui/p.tar.gz", archive);
                service.put_index(5, "p.tar.gz", digest, sign_pack("1.0.0", 5, digest));
            },
            "pack checksum does not match", true},
        // More than the contents may hold, promised by one header: refused before it is read.
        {"an 80 MiB bomb",
            [&] { service.offer(5, make_pack_archive({{"index.html", std::string(83'886'081, '\0')}, {"app.js", "a"}})); },
            "pack is too large", true},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        // Requests add up over the cases, so the count is taken before each one. The second path
        // is where the offer of "../p.tar.gz" puts its archive.
        auto const asked = service.requests_for("/ui/p.tar.gz") + service.requests_for("/ui/../p.tar.gz");
        each.offer();
        EXPECT_EQ(check_error(), each.error);
        auto const now = service.requests_for("/ui/p.tar.gz") + service.requests_for("/ui/../p.tar.gz");
        EXPECT_EQ(now > asked, each.fetched);
        // A refusal leaves the number at 0, which is why each case can offer number 5 again and
        // still count as newer.
        EXPECT_EQ(qlm::json::parse(m_node->request("GET", "/api/ui-pack").body).value()["seq"].as_u64(), 0u);
        EXPECT_FALSE(fs::exists(pack_folder()));
    }

    // Exactly 20 MiB passes the size check (and fails later, as no archive).
    service.offer(5, std::string(20'971'520, 'x'));
    EXPECT_NE(check_error(), "pack is too large");
    // Exactly 2,000 files pass.
    service.offer(5, make_pack_archive(many));
    // Number 5 is accepted now although it was refused many times above: a refusal does not use up
    // a number.
    EXPECT_EQ(post_check()["seq"].as_u64(), 5u);
}

// With a pack in use, a newer one that is unsigned, signed by another key or names its files
// outside the pack is refused whole: the pack in use goes on, on disk as in memory.
TEST_F(NodeUiPack, RefusedPacksLeaveThePackInUseAsItWas)
{
    start();
    service.offer(5, sound_pack());
    ASSERT_EQ(post_check()["seq"].as_u64(), 5u);
    // Both files are kept as bytes, so the comparison after each refusal would also notice a
    // rewrite with other contents.
    auto const archive_before = read_file(pack_folder() / "pack.tar.gz");
    auto const record_before = read_file(pack_folder() / "active.json");
    // Given to sign_pack as the seed of a key the node does not trust.
    std::string const other_seed = "0101010101010101010101010101010101010101010101010101010101010101";

    auto const newer = sound_pack("<html>newer</html>");
    auto const digest = sha256_hex(newer);
    // Both required files are there, so the third name is the one thing left to refuse.
    auto const with_member = [](std::string name) {
        return make_pack_archive({{"index.html", "i"}, {"app.js", "a"}, {std::move(name), "x"}});
    };
    struct Case {
        std::string name;
        std::function<void()> offer;
        std::string error;
    };
    // Each case offers number 6, newer than the 5 in use, so it is not passed over as old. The
    // error for "./../x" names "../x": the leading "./" is dropped before the name is judged.
    std::vector<Case> const cases = {
        {"unsigned",
            [&] {
                service.put_file("/ui/p.tar.gz", newer);
                service.put_index(6, "p.tar.gz", digest, "");
            },
            "signature does not match"},
        {"signed by another key",
            [&] {
                service.put_file("/ui/p.tar.gz", newer);
                service.put_index(6, "p.tar.gz", digest, sign_pack("1.0.0", 6, digest, other_seed));
            },
            "signature does not match"},
        {"signed for another archive",
            [&] {
                service.put_file("/ui/p.tar.gz", newer);
                // The signature is sound in itself and for the right number, but covers another
                // archive's digest than the index shows.
                auto const other = sha256_hex(sound_pack("<html>other</html>"));
                service.put_index(6, "p.tar.gz", digest, sign_pack("1.0.0", 6, other));
            },
            "signature does not match"},
        {"an absolute member", [&] { service.offer(6, with_member("/etc/cron.d/x")); },
            "bad name in pack: /etc/cron.d/x"},
        {"a member climbing out of a folder", [&] { service.offer(6, with_member("a/../../x")); },
            "bad name in pack: a/../../x"},
        {"a climbing member behind ./", [&] { service.offer(6, with_member("./../x")); },
            "bad name in pack: ../x"},
        {"an archive other than the signed one",
            [&] {
                service.offer(6, newer);
                // Replaces the archive after the offer, so index and signature still agree with
                // each other and only the downloaded bytes differ.
                service.put_file("/ui/p.tar.gz", sound_pack("<html>swapped</html>"));
            },
            "pack checksum does not match"},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        each.offer();
        EXPECT_EQ(check_error(), each.error);
        auto const status = qlm::json::parse(m_node->request("GET", "/api/ui-pack").body).value();
        EXPECT_EQ(status["seq"].as_u64(), 5u);
        EXPECT_EQ(page(), PACK_PAGE);
        EXPECT_EQ(read_file(pack_folder() / "pack.tar.gz"), archive_before);
        EXPECT_EQ(read_file(pack_folder() / "active.json"), record_before);
        // Exactly two entries, the archive and its record: a refused download must leave no
        // partial file behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(pack_folder()), fs::directory_iterator()), 2);
    }
    // And after a start the same pack is the one in use.
    start();
    // The page comes from the disk this time, which shows the stored pack still passes its checks
    // at start.
    EXPECT_EQ(page(), PACK_PAGE);
}

TEST_F(NodeUiPack, WithdrawnGoesBackToTheBuiltInScreens)
{
    start();
    auto const built_in = page();
    service.offer(2, sound_pack());
    ASSERT_EQ(post_check()["seq"].as_u64(), 2u);
    ASSERT_EQ(page(), PACK_PAGE);

    // The list of packs is empty, so it is the withdrawn mark that takes pack 2 away; an index
    // without news would leave it in use.
    service.put_file("/ui/pack.json", R"({"withdrawn":true,"packs":[]})");
    EXPECT_EQ(post_check()["seq"].as_u64(), 0u);
    // The folder goes too, so a later start cannot bring the withdrawn pack back.
    EXPECT_FALSE(fs::exists(pack_folder()));
    EXPECT_EQ(page(), built_in);
    EXPECT_NE(m_node->log().find("interface pack withdrawn; built-in screens in use"), std::string::npos);
}

TEST_F(NodeUiPack, TheLoopInstallsOnItsOwnTimetable)
{
    service.offer(7, sound_pack());
    // The first round comes at once and later ones every 50 ms. The pack was offered before the
    // start, so the first round can already find it.
    start({{"QLM_UI_PACK_FIRST_MS", "0"}, {"QLM_UI_PACK_EVERY_MS", "50"}});
    // The wait reads the status with GET and the test never posts a check, so the install has to
    // come from the loop.
    ASSERT_TRUE(wait_until([&] {
        return qlm::json::parse(m_node->request("GET", "/api/ui-pack").body).value()["seq"].as_u64() == 7u;
    })) << m_node->log();
    EXPECT_EQ(page(), PACK_PAGE);
    // A newer pack arrives with a later round.
    service.offer(8, sound_pack("<html>eight</html>"));
    // The page is awaited, not the number, so the wait ends when the new screens are really being
    // served.
    ASSERT_TRUE(wait_until([&] { return page() == "<html>eight</html>"; })) << m_node->log();
}

TEST_F(NodeUiPack, AProgramWithoutAKeyTakesNoPacks)
{
    // A valid pack is offered by the service as well as left on disk, so both ways in are closed
    // by the program and not by a lack of packs.
    service.offer(3, sound_pack());
    // A pack left on disk from a build that had a key.
    put(pack_folder() / "active.json", R"({"app":"1.0.0","notes":"","seq":3,"sha256":")" + sha256_hex(sound_pack())
            + R"(","sig":")" + sign_pack("1.0.0", 3, sha256_hex(sound_pack())) + R"("})");
    // The archive fits the digest and signature in the record; the program with the test key would
    // have a pack it can check.
    put(pack_folder() / "pack.tar.gz", sound_pack());
    // The ordinary program, in place of the one that trusts the test key.
    start({}, QLM_PROGRAM);
    EXPECT_NE(m_node->log().find("interface pack on disk not used: this build takes no interface packs"),
        std::string::npos)
        << m_node->log();
    EXPECT_FALSE(fs::exists(pack_folder()));
    // The check is answered with the plain status and enabled false, not with an error.
    EXPECT_EQ(qlm::json::to_string(post_check()), R"({"app":"1.0.0","enabled":false,"notes":"","seq":0})");
    // Even the index is never asked for.
    EXPECT_EQ(service.requests_for("/ui/pack.json"), 0u);
}

TEST_F(NodeUiPack, UpdateCheck)
{
    start();
    // file is what the service gives as version.json. answer is the node's whole body as text, so
    // the members' order and the nulls for absent values are checked too.
    struct Case {
        std::string file;
        std::string answer;
    };
    auto const base = service.base();
    std::vector<Case> const cases = {
        {R"({"version":"1.0.1","files":{"linux":"q.tar.gz"},"url":"u","notes":[1],"runtime_build":"b1"})",
            R"({"current":"1.0.0","file":")" + base + R"(/downloads/q.tar.gz","latest":"1.0.1","newer":true,"notes":[1],"runtime_build":"b1","url":"u"})"},
        {R"({"version":"1.0"})",
            R"({"current":"1.0.0","file":null,"latest":"1.0","newer":false,"notes":null,"runtime_build":null,"url":null})"},
        {R"({"version":"1.0.0.1","files":{"linux":""}})",
            R"({"current":"1.0.0","file":null,"latest":"1.0.0.1","newer":true,"notes":null,"runtime_build":null,"url":null})"},
        {R"({"files":{"windows":"w.exe"}})",
            R"({"current":"1.0.0","file":null,"latest":"0.0.0","newer":false,"notes":null,"runtime_build":null,"url":null})"},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.file);
        // Replaced before each request under the same running node, so an answer kept from the
        // case before would fail the comparison.
        service.put_file("/version.json", each.file);
        auto const answer = m_node->request("GET", "/api/update/check");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, each.answer);
    }
    // A missing member is filled with null above, but text that is not JSON at all makes the route
    // answer 400.
    service.put_file("/version.json", "not json");
    EXPECT_EQ(m_node->request("GET", "/api/update/check").status, 400);
}

} // namespace

} // namespace ui_pack_test
