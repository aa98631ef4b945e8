/*
 * Exercises the result type and its macros through small functions that fail on demand. An error
 * made in the innermost function travels up through QLM_TRY, may gain context on the way, and is
 * examined by the tests for its kind, its outermost message and its full chain.
 */
#include "core/base/result.hpp"

#include <gtest/gtest.h>

namespace qlm {
namespace {

Result<int> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return failf(ErrorKind::InvalidInput, "not a digit: {}", c);
    return c - '0';
}

Result<int> sum_two(char a, char b)
{
    // On an error QLM_TRY returns from sum_two at once, so the second digit is not parsed when the
    // first is bad.
    int x = QLM_TRY(parse_digit(a));
    int y = QLM_TRY_CONTEXT(parse_digit(b), "second digit");
    return x + y;
}

Result<> check_void(bool ok)
{
    if (!ok)
        return fail("no");
    return {};
}

Result<> chain_void(bool ok)
{
    // There is no value to take here; the macro is used as a statement, just for the early return.
    QLM_TRY(check_void(ok));
    return {};
}

TEST(Result, TryPassesValuesAndErrorsThrough)
{
    EXPECT_EQ(sum_two('3', '4').value(), 7);

    auto first = sum_two('x', '4');
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().full_text(), "not a digit: x");
    EXPECT_TRUE(first.error().is(ErrorKind::InvalidInput));

    auto second = sum_two('1', 'y');
    ASSERT_FALSE(second);
    // message() gives the newest context alone, while full_text() joins the chain down to the
    // cause.
    EXPECT_EQ(second.error().message(), "second digit");
    EXPECT_EQ(second.error().full_text(), "second digit: not a digit: y");
    EXPECT_TRUE(second.error().is(ErrorKind::InvalidInput)) << "context keeps the kind";

    EXPECT_TRUE(chain_void(true));
    EXPECT_EQ(chain_void(false).error().message(), "no");
}

TEST(Result, ContextBuildsTheChainOutermostFirst)
{
    auto error = Error("disk full", ErrorKind::Io).context("writing config.toml").context("saving settings");
    EXPECT_EQ(error.full_text(), "saving settings: writing config.toml: disk full");
    EXPECT_EQ(error.message(), "saving settings");
    ASSERT_EQ(error.chain().size(), 3u);
    EXPECT_EQ(error.chain().back(), "disk full");
    EXPECT_EQ(fmt::format("{}", error), error.full_text());
}

TEST(Result, ErrnoKinds)
{
    EXPECT_TRUE(Error::from_errno(ENOENT, "open a").is(ErrorKind::NotFound));
    EXPECT_TRUE(Error::from_errno(EACCES, "open a").is(ErrorKind::Permission));
    EXPECT_EQ(Error::from_errno(ENOENT, "open a").message(), "open a: No such file or directory");
}

TEST(ResultDeathTest, MustAbortsOnError)
{
    // QLM_MUST aborts before a value exists.
    EXPECT_DEATH({ (void)QLM_MUST(parse_digit('z')); }, "not a digit: z");
    EXPECT_EQ(QLM_MUST(parse_digit('5')), 5);
}

} // namespace
} // namespace qlm
