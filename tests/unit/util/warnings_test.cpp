/*
 * Fixes the exact wording of two chat warnings, one for a failed compaction and one for a fallback
 * to another model.
 */
#include "core/util/warnings.hpp"

#include <gtest/gtest.h>

namespace qlm {
namespace {

TEST(UtilWarnings, ChatTurnTexts)
{
    // Context added to an error is put before its message, so the outer step reads first.
    EXPECT_EQ(util::compaction_failed_text("c-17", Error("rate limited").context("summary request")),
        "compaction of chat c-17: summary request: rate limited");
    EXPECT_EQ(util::model_fallback_text(
                  "c-17", {"openai", "gpt-4o"}, "connection refused", {"ollama", "llama3.1:8b"}),
        "chat c-17: openai/gpt-4o could not be reached (connection refused); ollama/llama3.1:8b "
        "answered");
}

} // namespace
} // namespace qlm
