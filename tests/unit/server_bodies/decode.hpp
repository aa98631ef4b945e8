#pragma once

#include "core/codec/codec.hpp"
#include "core/json/json_error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Table cases for body records: a body text and either the record it decodes to or the detail of
// its refusal, read exactly as the API's body reader reads a request body.
namespace qlm::bodies::test {

template <typename T>
std::expected<T, json::ReadError> decode(std::string_view body)
{
    T out {};
    json::ReadError error;
    if (!codec::read_json(body, json::Utf8::Check, codec::Extent::Prefix, out, error))
        return std::unexpected(std::move(error));
    return out;
}

struct Case {
    std::string body;
    std::function<void(std::string_view)> check;
};

template <typename T>
Case decodes(std::string body, T want)
{
    return {std::move(body), [want = std::move(want)](std::string_view text) {
                auto got = decode<T>(text);
                ASSERT_TRUE(got.has_value()) << got.error().detail();
                EXPECT_TRUE(*got == want);
            }};
}

// `detail` is the failing value's path, the message and the position, as the refusal shows them.
template <typename T>
Case refuses(std::string body, std::string detail)
{
    return {std::move(body), [detail = std::move(detail)](std::string_view text) {
                auto got = decode<T>(text);
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().detail(), detail);
            }};
}

inline void run(std::vector<Case> const& cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        c.check(c.body);
    }
}

} // namespace qlm::bodies::test
