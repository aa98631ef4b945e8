#pragma once

// A real node with what its writers need: a model service on 127.0.0.1 that answers each model from
// its own script (a held one when the test opens it), the team key a peer signs and seals with, and the
// helpers that write to the node as a person, an agent's turn, a peer's push or the files on its disk do.

#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "core/sync/sync.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qlm::test_support {

// A file as a peer sends it.
struct PeerFile {
    std::string path;
    std::int64_t mtime_ms = 0;
    std::string content;
};

// Older than anything the node writes, and a peer's copy newer than that: the plain file rule
// takes the peer's copy of a file that nothing here changed since.
inline constexpr std::int64_t LONG_AGO_MS = 1'000'000;
inline constexpr std::int64_t PEER_MS = 2'000'000;

class KeptNode {
public:
    static constexpr char TEAM_KEY_HEX[] = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

    // The node with a provider "fake" whose models are `models`.
    explicit KeptNode(std::vector<std::string> const& models)
    {
        json::Array listed;
        for (auto const& model : models)
            listed.push_back(model);
        put(account() / "config.toml",
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
            "require_auth = false\n[media]\ndefaults_fixed = true\n[providers.fake]\nkind = "
            "\"openai_compat\"\n"
            "base_url = \""
                + m_service.url()
                + "\"\nlocality = \"cloud\"\nmodels = " + json::to_string(json::Value(listed)) + "\n");
        put(account() / "secrets.toml", std::string("sync_team_key = \"") + TEAM_KEY_HEX + "\"\n");
        m_node.emplace(root());
        EXPECT_TRUE(m_node->wait_listening()) << m_node->log();
    }

    std::filesystem::path root() const { return m_dir.path() / "data"; }
    std::filesystem::path account() const { return root() / "accounts" / "guest"; }
    std::filesystem::path scratch() const { return m_dir.path() / "outside"; }
    fakes::ScriptedOpenAi& service() { return m_service; }
    RunningNode& node() { return *m_node; }

    http::Response call(std::string method, std::string_view path, std::string body = {},
        std::string const& content_type = "application/json") const
    {
        http::Headers headers;
        if (!body.empty() || content_type != "application/json")
            headers.add("content-type", content_type);
        return m_node->request(std::move(method), path, std::move(headers), std::move(body));
    }
    http::Response post(std::string_view path, json::Value const& body) const
    {
        return call("POST", path, json::to_string(body));
    }

    // A JSON POST sent whole before `sent` runs, and its answer read after: `sent` lets another
    // writer go on while the node has this request in hand.
    http::Response post_then(
        std::string_view path, json::Value const& body, std::function<void()> const& sent) const
    {
        auto const text = json::to_string(body);
        RawSocket socket(m_node->port());
        EXPECT_TRUE(socket.send(
            fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                path, text.size(), text)));
        sent();
        auto const answer = socket.read_until_closed(std::chrono::seconds(60));
        http::Response response;
        if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12)
            response.status = std::stoi(answer.substr(9, 3));
        if (auto const end = answer.find("\r\n\r\n"); end != std::string::npos)
            response.body = answer.substr(end + 4);
        return response;
    }

    // A peer's push of these files, signed and sealed with the team key.
    http::Response push(std::vector<PeerFile> const& files) const
    {
        json::Array list;
        for (auto const& file : files)
            list.push_back(json::Object {{"path", file.path}, {"mtime_ms", file.mtime_ms},
                {"content_b64", encoding::base64_encode(file.content)}});
        auto const record = json::to_string(json::Value(json::Object {{"files", std::move(list)}}));
        auto const key = team_key();
        auto const sealed = sync::seal_with_team_key(key, encoding::bytes_of(record));
        auto const ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        std::string const path = "/api/sync/peer/push";
        http::Headers headers;
        headers.add("x-qlm-node", "peer-script");
        headers.add("x-qlm-ts", ts);
        headers.add("x-qlm-sig", sync::sign_peer_request(key, "peer-script", ts, path));
        headers.add("content-type", "application/octet-stream");
        return m_node->request("POST", path, std::move(headers),
            std::string(reinterpret_cast<char const*>(sealed.data()), sealed.size()));
    }

    // An agent made on the disk, as a copy from before or a hand would leave it.
    void agent(std::string const& slug, std::string const& name, std::string const& more = {},
        std::string const& memory = {}) const
    {
        auto const folder = account() / "agents" / slug;
        put(folder / "agent.toml", "name = \"" + name + "\"\nrole = \"Helper\"\n" + more);
        put(folder / "prompt.md", "You are " + name + ".\n");
        put(folder / "memory.md", memory);
    }

    // A team folder as a person keeps one: "{Name} - {Role}" with its instructions, and files beside.
    std::string team(std::string const& tag, std::string const& name, std::string const& role,
        std::vector<std::pair<std::string, std::string>> const& more = {}) const
    {
        auto const folder = scratch() / ("team-" + tag);
        auto const agent = folder / (name + " - " + role);
        put(agent / "instructions.md", "Help " + name + ".\n");
        for (auto const& [file, text] : more)
            put(agent / file, text);
        return folder.string();
    }

    // A new chat of the agent on one of the service's models; its id.
    std::string chat(std::string const& agent, std::string const& model) const
    {
        auto const made = post("/api/sessions", json::Object {{"agent", agent}, {"model", "fake/" + model}});
        EXPECT_EQ(made.status, 200) << made.body;
        return std::string(parsed(made)["id"].as_string().value_or(""));
    }

    std::optional<std::string> file(std::filesystem::path const& relative) const
    {
        std::error_code code;
        if (!std::filesystem::is_regular_file(account() / relative, code))
            return std::nullopt;
        return read_file(account() / relative);
    }
    bool exists(std::filesystem::path const& relative) const
    {
        std::error_code code;
        return std::filesystem::exists(std::filesystem::symlink_status(account() / relative, code));
    }

    // Sets a file's modification time, so that a peer's copy is the newer one.
    void date(std::filesystem::path const& relative, std::int64_t mtime_ms) const
    {
        timespec times[2] {};
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(mtime_ms / 1000);
        times[1].tv_nsec = static_cast<long>(mtime_ms % 1000 * 1'000'000);
        EXPECT_EQ(::utimensat(AT_FDCWD, (account() / relative).c_str(), times, 0), 0) << relative;
    }

    // What the preparing of a round leaves for its writers (a chat's id, a bin item's), by name.
    void keep(std::string const& name, std::string value)
    {
        std::lock_guard lock(m_kept_mutex);
        m_kept.insert_or_assign(name, std::move(value));
    }
    std::string kept(std::string const& name) const
    {
        std::lock_guard lock(m_kept_mutex);
        auto const found = m_kept.find(name);
        return found == m_kept.end() ? std::string() : found->second;
    }

    static json::Value parsed(http::Response const& response)
    {
        auto value = json::parse(response.body);
        return value ? *value : json::Value();
    }

private:
    static sync::TeamKey team_key()
    {
        auto const bytes = QLM_MUST(encoding::hex_decode(TEAM_KEY_HEX));
        sync::TeamKey key {};
        std::copy(bytes.begin(), bytes.end(), key.begin());
        return key;
    }

    TempDir m_dir;
    fakes::ScriptedOpenAi m_service;
    mutable std::mutex m_kept_mutex;
    std::map<std::string, std::string> m_kept;
    std::optional<RunningNode> m_node;
};

// Both writers of every round at once: all the rounds' threads are released by one barrier, so
// each pair meets the others' too. The first writer of a round may send several requests, one
// after another.
struct RoundAnswers {
    std::vector<http::Response> first;
    http::Response second;
};
inline std::vector<RoundAnswers> all_rounds_at_once(int rounds,
    std::function<std::vector<http::Response>(int round)> const& first,
    std::function<http::Response(int round)> const& second)
{
    std::vector<RoundAnswers> answers(static_cast<std::size_t>(rounds));
    std::barrier start(rounds * 2);
    std::vector<std::thread> threads;
    for (int round = 0; round < rounds; ++round) {
        auto& answer = answers[static_cast<std::size_t>(round)];
        threads.emplace_back([&, round] {
            start.arrive_and_wait();
            answer.first = first(round);
        });
        threads.emplace_back([&, round] {
            start.arrive_and_wait();
            answer.second = second(round);
        });
    }
    for (auto& thread : threads)
        thread.join();
    return answers;
}

} // namespace qlm::test_support
