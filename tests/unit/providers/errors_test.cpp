/*
 * Checks that the error for a provider that is not enabled quotes its name, has the NotFound kind
 * and carries no further cause.
 */
#include "core/providers/registry.hpp"

#include <gtest/gtest.h>

namespace qlm::providers {
namespace {

TEST(ProviderErrors, NotEnabled)
{
    Error error = not_enabled_error("ollama");
    EXPECT_EQ(error.message(), "provider 'ollama' is not enabled");
    EXPECT_EQ(error.chain().size(), 1u) << "no chain of causes";
    EXPECT_TRUE(error.is(ErrorKind::NotFound)) << "the turn and compaction answer it as a missing provider";
}

} // namespace
} // namespace qlm::providers
