/*
 * Pins the exact JSON text written for trigger configurations and trigger kinds. Expected values
 * are whole strings compared byte for byte, so key order, nulls and the lack of spaces all count.
 * The list writer and the single writer run on the same table, which keeps the two in step.
 */
#include "core/triggers/triggers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::triggers {
namespace {

TEST(TriggerConfigTest, WritesLabelOnlyWhenThereIsOne)
{
    config::TriggerConfig bare;
    bare.id = "t1";
    bare.kind = config::TriggerKind::webhook;
    bare.agent = "ada";
    bare.enabled = false;
    bare.prompt = "Check the order";
    // The copy is taken after bare is filled, so id, agent, prompt and the false enabled carry
    // over into the full row's expected text.
    config::TriggerConfig full = bare;
    full.label = "Orders";
    full.kind = config::TriggerKind::cron;
    full.project = "shop";
    full.model = "ollama/qwen3";
    full.schedule = "0 9 * * *";
    full.path = "/in";
    full.token = "tok";
    full.account = "work";
    full.description = "d";
    full.via_rendezvous = true;
    struct Case {
        char const* name;
        std::vector<config::TriggerConfig> triggers;
        std::string expected;
    };
    // An unset label drops its key altogether, while an unset project, model, schedule, path,
    // token or account stays as null and an unset description as an empty string.
    Case const cases[] = {
        {"no label, nothing optional", {bare},
            R"([{"id":"t1","kind":"webhook","agent":"ada","project":null,"model":null,"enabled":false,)"
            R"("schedule":null,"path":null,"token":null,"account":null,"prompt":"Check the order",)"
            R"("description":"","via_rendezvous":false}])"},
        {"everything set", {full},
            R"([{"id":"t1","label":"Orders","kind":"cron","agent":"ada","project":"shop","model":"ollama/qwen3",)"
            R"("enabled":false,"schedule":"0 9 * * *","path":"/in","token":"tok","account":"work",)"
            R"("prompt":"Check the order","description":"d","via_rendezvous":true}])"},
        {"none", {}, "[]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        trigger_configs_to_json(out, c.triggers);
        EXPECT_EQ(out, c.expected);
        // The empty list has no element to read, so only one-trigger rows go through the single
        // writer.
        if (c.triggers.size() == 1) {
            std::string one;
            trigger_config_to_json(one, c.triggers[0]);
            EXPECT_EQ("[" + one + "]", c.expected);
        }
    }
}

TEST(TriggerKindTest, WritesItsText)
{
    struct Case {
        config::TriggerKind kind;
        char const* text;
    };
    // The quotes belong to the expected text, because the writer emits a complete JSON string.
    Case const cases[] = {
        {config::TriggerKind::cron, R"("cron")"},
        {config::TriggerKind::watch, R"("watch")"},
        {config::TriggerKind::webhook, R"("webhook")"},
        {config::TriggerKind::mail, R"("mail")"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        trigger_kind_to_json(out, c.kind);
        EXPECT_EQ(out, c.text);
    }
}

} // namespace
} // namespace qlm::triggers
