#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

// Tables of inputs that record readers must refuse: each reader becomes a plain function that
// gives its error message, or none when the input was read, so one table can hold several.
namespace qlm::test {

using Refusal = std::optional<std::string> (*)(std::string_view);

template <auto Read>
std::optional<std::string> refusal(std::string_view input)
{
    auto read = Read(input);
    if (read)
        return std::nullopt;
    return read.error().message();
}

// `error` is a part of the refusal's message.
struct RefusedInput {
    char const* name;
    std::string input;
    std::string error;
};

struct RefusalCase {
    char const* name;
    Refusal read;
    std::string input;
    std::string error;
};

inline void expect_refused(Refusal read, std::string_view input, std::string_view error)
{
    auto refused = read(input);
    ASSERT_TRUE(refused);
    EXPECT_THAT(*refused, ::testing::HasSubstr(std::string(error)));
}

inline void expect_refusals(Refusal read, std::span<RefusedInput const> cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(read, c.input, c.error);
    }
}

inline void expect_refusals(std::span<RefusalCase const> cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(c.read, c.input, c.error);
    }
}

} // namespace qlm::test
