/*
 * Checks how the outcome of a provider test becomes the JSON shown to the user.
 * provider_test_answer takes either an Error or a list of models; an error yields ok false with a
 * plain sentence and the raw message, a list yields the names to show. Both sides are compared as
 * JSON text.
 */
#include "core/models/provider_test.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

namespace qlm::models {
namespace {

TEST(ProviderTestAnswer, SentencesByStatusThenWords)
{
    struct Case {
        char const* message;
        char const* sentence;
    };
    constexpr char ORGANIZATION[]
        = "This key is for a whole organization. Add the workspace ID under Advanced, or "
          "make a key for one workspace (Default is fine).";
    constexpr char REFUSED[] = "The key was refused. Check the API key.";
    constexpr char UNREACHABLE[] = "The service could not be reached. Check the internet connection.";
    constexpr char OTHER[] = "The service refused the test.";
    // The status alone does not decide. "workspace" in either case wins for 400 and 401, but not
    // for 500. A 400 that speaks of connecting still counts as unreachable, and "40" matches no
    // status and falls to the general sentence.
    Case const cases[] = {
        {"401 Unauthorized: this key belongs to a Workspace", ORGANIZATION},
        {"400 Bad Request: workspace id required", ORGANIZATION},
        {"403 Forbidden", REFUSED},
        {"401 Unauthorized", REFUSED},
        {"400 Bad Request: could not connect the dots", UNREACHABLE},
        {"400 Bad Request", OTHER},
        {"404 Not Found", "Nothing answers at that address. Check the address under Advanced."},
        {"429 Too Many Requests", "The service says too many requests or no credit left on this key."},
        {"Could not resolve host (DNS)", UNREACHABLE},
        {"Connection refused: CONNECT failed", UNREACHABLE},
        {"operation Timed Out after 30000 ms", UNREACHABLE},
        {"40", OTHER},
        {"500 workspace trouble", OTHER},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        auto answer = provider_test_answer(std::unexpected(Error(c.message)));
        EXPECT_EQ(json::to_string(answer),
            json::to_string(json::Object {{"ok", false}, {"error", c.sentence}, {"detail", c.message}}));
    }
}

TEST(ProviderTestAnswer, OnlyTheOutermostMessageIsTheDetail)
{
    // context() wraps the error in an outer message, so the detail becomes "testing" and the 401
    // text beneath it is left out.
    auto answer = provider_test_answer(std::unexpected(Error("401 Unauthorized").context("testing")));
    EXPECT_EQ(answer["detail"].string(), "testing");
}

TEST(ProviderTestAnswer, ModelsByLabelElseName)
{
    using chat::ModelEntry;
    // The second entry has an empty label, so its name "mini" is shown instead.
    std::vector<ModelEntry> const models {
        {"p", "gpt-4o", "p/gpt-4o", config::Locality::cloud, {}, "GPT-4o"},
        {"p", "mini", "p/mini", config::Locality::cloud, {}, {}},
    };
    EXPECT_EQ(json::to_string(provider_test_answer(models)), R"({"models":["GPT-4o","mini"],"ok":true})");
    // An empty list is a failure although the service answered, and it carries no detail.
    EXPECT_EQ(json::to_string(provider_test_answer(std::vector<ModelEntry> {})),
        R"({"error":"The service answered but offered no models to this key.","ok":false})");
}

} // namespace
} // namespace qlm::models
