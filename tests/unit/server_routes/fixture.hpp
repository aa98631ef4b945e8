#pragma once

#include "core/base/ids.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json.hpp"
#include "server/routes/chat_home.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/last_holder.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qlm::api::test {

using server::http::Request;
using server::http::Response;

// A request as the router hands it over: the path parameters already set.
inline Request make_request(std::string method, std::string target, std::string body = {},
    std::vector<server::http::PathParam> params = {}, std::string content_type = "application/json")
{
    Request request;
    request.method = std::move(method);
    request.target = target;
    auto parts = server::http::split_target(target);
    request.path = parts.path;
    request.query = parts.query;
    if (!content_type.empty())
        request.headers.add("content-type", content_type);
    request.body = std::move(body);
    request.params = std::move(params);
    return request;
}

inline std::vector<server::http::PathParam> id_param(std::string const& id)
{
    return {{"id", id}};
}

inline std::vector<server::http::PathParam> slug_param(std::string const& slug)
{
    return {{"slug", slug}};
}

inline json::Value body_json(Response const& response)
{
    return QLM_MUST(json::parse(response.body));
}

inline json::Value const& at(json::Value const& list, std::size_t index)
{
    return (*list.as_array())[index];
}

// What a fake account saw of one interface call.
struct NodeCall {
    std::string node;
    std::string method;
    std::string path;
    qlm::http::Headers headers;
    std::string body;
};

// The account's other computers as a test scripts them.
struct FakeNodes {
    std::map<std::string, bool> online;
    std::map<std::string, std::string> names;
    // The answer to every call; none makes the call fail.
    std::optional<std::pair<int, std::string>> answer;
    std::vector<json::Value> nodes;
    std::vector<json::Value> models;
    std::shared_ptr<std::vector<NodeCall>> calls = std::make_shared<std::vector<NodeCall>>();

    AccountNodes make() const
    {
        return AccountNodes {
            .online =
                [this](std::string_view id) {
                    auto found = online.find(std::string(id));
                    return found != online.end() && found->second;
                },
            .name =
                [this](std::string_view id) {
                    auto found = names.find(std::string(id));
                    return found == names.end() ? std::string("your computer") : found->second;
                },
            .call = [this](std::string_view node, std::string_view method, std::string_view path,
                        qlm::http::Headers headers, std::string body,
                        std::optional<std::chrono::milliseconds>) -> Result<NodeAnswer> {
                calls->push_back({std::string(node), std::string(method), std::string(path), headers, body});
                if (!answer)
                    return fail("not reached: connection refused");
                NodeAnswer out;
                out.status = answer->first;
                out.headers.add("content-type", "application/json");
                out.body = [text = answer->second, sent = false](
                               std::stop_token const&) mutable -> Result<std::optional<std::string>> {
                    if (sent)
                        return std::optional<std::string>();
                    sent = true;
                    return std::optional<std::string>(text);
                };
                return out;
            },
            .fetch_nodes = [this]() -> Result<json::Value> {
                json::Array list;
                for (auto const& node : nodes)
                    list.push_back(node);
                return json::Value(json::Object {{"nodes", std::move(list)}});
            },
            .models_of_all_nodes = [this] { return models; },
        };
    }
};

// The whole body of an answer, streamed or not.
inline std::string read_body(Response& response)
{
    if (!response.is_streamed())
        return response.body;
    std::string out;
    std::stop_source never;
    while (auto piece = QLM_MUST(response.stream(never.get_token())))
        out += *piece;
    return out;
}

// An Engine on this computer "me" (named "Desk") whose one provider "fake" offers the model "m",
// and the agents maya (Maya) and ada (Ada).
class RoutesTest : public testing::Test {
protected:
    void SetUp() override
    {
        test_support::put(dir.path() / "config.toml",
            "[node]\nid = \"me\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n[providers.fake]\n"
            "kind = \"openai_compat\"\nbase_url = \""
                + provider.url("/v1") + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n");
        engine = QLM_MUST(engine::create(paths));
        add_agent("maya", "Maya");
        add_agent("ada", "Ada");
    }

    agents::AgentEntry add_agent(std::string const& slug, std::string const& name)
    {
        config::AgentSpec spec;
        spec.name = name;
        spec.role = "Helper";
        return QLM_MUST(agents::save_spec(paths, slug, spec));
    }

    records::StoreSession add_chat(std::string const& agent = "maya", records::ModelRef model = {"fake", "m"})
    {
        return QLM_MUST(store::create_session(engine->store, agent, std::nullopt, "Chat", model));
    }

    // A chat that began on another computer.
    std::string add_foreign_chat(std::string const& origin, records::ModelRef model = {"fake", "m"})
    {
        records::SessionRow row {.id = ids::new_uuid_v4(),
            .agent = "maya",
            .project = std::nullopt,
            .title = "From afar",
            .provider = model.provider,
            .model = model.model,
            .created_at = "2025-01-01T00:00:00+00:00",
            .updated_at = "2025-01-01T00:00:00+00:00",
            .origin_node = origin};
        QLM_MUST(store::apply_sync_batch(engine->store, std::span(&row, 1), {}, {}));
        return row.id;
    }

    void kv(std::string const& key, std::string const& value)
    {
        QLM_MUST(store::kv_set(engine->store, key, value));
    }

    fakes::FakeHttpServer provider;
    test_support::TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    test_support::LastHolder<engine::Engine> engine;
};

} // namespace qlm::api::test
