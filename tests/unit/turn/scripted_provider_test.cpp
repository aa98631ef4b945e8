#include "tests/unit/turn/fixture.hpp"

#include <mutex>

namespace qlm::engine::test {
namespace {

class VectorStream final : public providers::ReplyStream {
public:
    explicit VectorStream(std::vector<records::TurnEvent> events)
        : m_events(std::move(events))
    {
    }
    std::optional<records::TurnEvent> next() override
    {
        if (m_next == m_events.size())
            return std::nullopt;
        return m_events[m_next++];
    }

private:
    std::vector<records::TurnEvent> m_events;
    std::size_t m_next = 0;
};

// A local provider that takes no tools, lists one labelled model and answers "Hi".
class PlainProvider final : public providers::ModelProvider {
public:
    std::string_view id() const override { return "plain"; }
    config::Locality locality() const override { return config::Locality::local; }
    bool is_external() const override { return false; }
    bool supports_images(std::string_view) const override { return false; }
    std::optional<bool> vision(std::string_view) const override { return false; }
    bool supports_tools(std::string_view) const override { return false; }
    Result<std::vector<chat::ModelEntry>> list_models() const override
    {
        auto entry = chat::model_entry("plain", config::Locality::local, "p");
        entry.label = "Plain P";
        return std::vector {entry};
    }
    Result<providers::ReplyStreamPtr> chat(chat::ChatRequest const& request) const override
    {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        return std::make_unique<VectorStream>(std::vector<records::TurnEvent> {records::TextEvent {"Hi"}});
    }

    mutable std::mutex mutex;
    mutable std::vector<chat::ChatRequest> requests;
};

class Scripted : public TurnFixture {
protected:
    void SetUp() override
    {
        TurnFixture::SetUp();
        auto with_plain = *registry(*engine);
        with_plain["plain"] = plain;
        *engine->providers.write()
            = std::make_shared<providers::ProviderRegistry const>(std::move(with_plain));
    }

    std::shared_ptr<PlainProvider> plain = std::make_shared<PlainProvider>();
};

std::string joined(std::vector<records::TurnEvent> const& events)
{
    std::string text;
    for (auto const& event : events)
        if (auto const* piece = std::get_if<records::TextEvent>(&event))
            text += piece->text;
    return text;
}

TEST_F(Scripted, AModelWithoutToolsSaysSoOnTheFirstAnswer)
{
    QLM_MUST(store::set_session_model(engine->store, chat.id, {"plain", "p"}));
    auto first = drain(QLM_MUST(start_turn(engine, chat.id, "Hi", {})));
    EXPECT_EQ(joined(first), std::string(NO_TOOLS_NOTE) + "Hi");
    ASSERT_EQ(plain->requests.size(), 1U);
    EXPECT_TRUE(plain->requests[0].tools.empty());
    EXPECT_EQ(plain->requests[0].system->find("# Your tools"), std::string::npos);
    EXPECT_EQ(messages().back().content, std::string(NO_TOOLS_NOTE) + "Hi");

    auto second = drain(QLM_MUST(start_turn(engine, chat.id, "Again", {})));
    EXPECT_EQ(joined(second), "Hi");
}

TEST_F(Scripted, FallBackToAModelWithoutToolsUsesItsLabel)
{
    test_support::put(dir.path() / "defaults.json", R"({"all": ["plain/p"]})");
    QLM_MUST(store::set_session_model(engine->store, chat.id, {"down", "m"}));
    auto events = drain(QLM_MUST(start_turn(engine, chat.id, "Hi", {})));
    EXPECT_EQ(joined(events), "(Answered by Plain P because m could not be reached.)\n\nHi");
    ASSERT_EQ(plain->requests.size(), 1U);
    EXPECT_TRUE(plain->requests[0].tools.empty());
    // The prompt still tells of the tools the turn had.
    EXPECT_NE(plain->requests[0].system->find("# Your tools"), std::string::npos);
    EXPECT_EQ(messages().back().model, "plain/p");

    // An agent that may not use the only choice fails with the first error.
    agent.spec.allowed_models = {"down/m"};
    QLM_MUST(agents::save_spec(paths, "maya", agent.spec, "You plan kitchens."));
    auto refused = start_turn(engine, chat.id, "Hi", {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_unreachable_error(refused.error())) << refused.error().full_text();
}

} // namespace
} // namespace qlm::engine::test
