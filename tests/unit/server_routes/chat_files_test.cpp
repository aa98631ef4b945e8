// The chat file upload when another computer serves the chat: relayed there with the name as
// received, or the home-away answer when that computer cannot be reached; nothing lands here.
#include "server/routes/chat_files.hpp"

#include "tests/unit/server_routes/fixture.hpp"

#include <gtest/gtest.h>

namespace qlm::api::test {
namespace {

class ChatFilesUpload : public RoutesTest { };

Request upload(std::string const& id, std::string body, std::optional<std::string> name)
{
    auto request = make_request("POST", "/api/sessions/" + id + "/files", std::move(body), id_param(id), "");
    if (name)
        request.headers.add("x-filename", *name);
    return request;
}

TEST_F(ChatFilesUpload, GoesToTheChatsHomeOrSaysItIsAway)
{
    // A model this computer does not have, so the chat's home mark decides.
    auto const chat = add_chat("maya", {"elsewhere", "big"});
    kv("chat.home." + chat.id, "desk2");
    FakeNodes nodes;
    nodes.names = {{"desk2", "Desk 2"}};

    auto away_request = upload(chat.id, "bytes", "a%20b.txt");
    auto away = upload_with(engine, away_request, nodes.make());
    EXPECT_EQ(away.status, 409);
    EXPECT_TRUE(body_json(away)["away"].bool_value());
    EXPECT_EQ(body_json(away)["home"].string(), "desk2");
    EXPECT_FALSE(std::filesystem::exists(paths.account_dir / "sessions" / chat.id));

    nodes.answer = {{201, R"({"name":"a b.txt","size":5,"mime":"text/plain"})"}};
    for (auto const& [sent, forwarded] : {std::pair {std::optional<std::string>("a%20b.txt"), "a%20b.txt"},
             std::pair {std::optional<std::string>("caf\xc3\xa9"), "file"},
             std::pair {std::optional<std::string>(), "file"}}) {
        SCOPED_TRACE(forwarded);
        nodes.calls->clear();
        auto request = upload(chat.id, "bytes", sent);
        auto relayed = upload_with(engine, request, nodes.make());
        EXPECT_EQ(relayed.status, 201);
        EXPECT_EQ(read_body(relayed), R"({"name":"a b.txt","size":5,"mime":"text/plain"})");
        ASSERT_EQ(nodes.calls->size(), 1U);
        auto const& call = nodes.calls->front();
        EXPECT_EQ(call.path, "/api/sessions/" + chat.id + "/files");
        EXPECT_EQ(call.headers.get("x-filename").value_or(""), forwarded);
        EXPECT_EQ(call.headers.get("content-type").value_or(""), "application/octet-stream");
        EXPECT_EQ(call.body, "bytes");
    }
    EXPECT_FALSE(std::filesystem::exists(paths.account_dir / "sessions" / chat.id));

    // Over the limit is refused before any computer is asked.
    nodes.calls->clear();
    auto big_request = upload(chat.id, std::string(CHAT_FILE_LIMIT + 1, 'x'), "big");
    auto big = upload_with(engine, big_request, nodes.make());
    EXPECT_EQ(big.status, 400);
    EXPECT_TRUE(nodes.calls->empty());
}

} // namespace
} // namespace qlm::api::test
