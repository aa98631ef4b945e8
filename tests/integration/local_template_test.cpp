// Model files whose chat templates would run the template engine's stack out, through the running
// node: whoever publishes a model file writes its template, and the node reads it whenever it lists
// its models folder and when it imports a file. Such a model is listed with a template that shows no
// built-in prompt and no system role, and the node goes on answering.

#include "core/json/json.hpp"
#include "tests/integration/route_suite.hpp"
#include "tests/support/gguf_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace local_template_test {

namespace {

using namespace qlm;

void write_model(std::filesystem::path const& path, std::string chat_template)
{
    test_support::GgufModel model;
    model.chat_template = std::move(chat_template);
    test_support::write_gguf_model(path, model);
}

class LocalTemplates : public test_support::RouteSuite { };

TEST_F(LocalTemplates, HostileTemplatesAreListedAsUnusable)
{
    std::filesystem::create_directories(models());
    write_model(models() / "holds-itself.gguf",
        "{% set a = [] %}{% set _ = a.append(a) %}{% set b = [] %}{% set _ = b.append(b) %}"
        "You are kind.\n{{ a }}{{ a == b }}{% for m in messages %}{{ m.content }}{% endfor %}");
    std::string trims;
    for (int i = 0; i < 30000; ++i)
        trims += "|trim";
    write_model(models() / "long-chain.gguf", "{{ 'x'" + trims + " }}");
    write_model(models() / "deep-values.gguf",
        "{% set ns = namespace(a=[]) %}{% for i in range(30000) %}{% set ns.a = [ns.a] %}{% endfor %}");
    std::filesystem::create_directories(home() / "picked");
    write_model(home() / "picked" / "deep-calls.gguf",
        "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1)" + trims.substr(0, 150 * 5)
            + " }}{% endif %}{% endmacro %}{{ f(60) }}");
    start_node();

    EXPECT_EQ(call("POST", "/api/local/models/import", R"({"path":"~/picked/deep-calls.gguf"})").body,
        R"({"file":"deep-calls.gguf","ok":true})");
    auto const local = value("GET", "/api/local");
    std::string listed;
    for (auto const& entry : local["installed"].array()) {
        SCOPED_TRACE(json::to_string(entry));
        listed += std::string(entry["file"].string()) + ",";
        EXPECT_EQ(entry["has_template"].as_bool(), true);
        EXPECT_EQ(entry["builtin_prompt"].as_string(), "");
        EXPECT_EQ(entry["has_system_role"].as_bool(), false);
    }
    EXPECT_EQ(listed, "deep-calls.gguf,deep-values.gguf,holds-itself.gguf,long-chain.gguf,");
    // The same node answers the next listing too.
    EXPECT_EQ(value("GET", "/api/local")["installed"].array().size(), 4U);
}

} // namespace

} // namespace local_template_test
