/*
 * Checks that reporting an unreachable hub folds the cause's text into one flat message and keeps
 * the kind the cause had, here a network error.
 */
#include "core/local/local.hpp"

#include <gtest/gtest.h>

namespace qlm::local {
namespace {

TEST(LocalErrors, HubUnreachableKeepsTheCauseAndItsKind)
{
    Error error = hub_unreachable_error(Error("connection refused", ErrorKind::Network));
    EXPECT_EQ(error.message(), "the model library could not be reached (connection refused)");
    EXPECT_EQ(error.chain().size(), 1u) << "no chain of causes";
    EXPECT_TRUE(hub_unreachable_error(Error("x", ErrorKind::Network)).is(ErrorKind::Network));
}

} // namespace
} // namespace qlm::local
