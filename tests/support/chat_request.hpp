#pragma once

#include "core/json/json.hpp"

#include <gtest/gtest.h>

// Pieces of the chat-completion requests that tests catch on their fake model server.
namespace qlm::test_support {

// The request's messages; a request without them fails the test where it is used.
inline json::Array const& messages_of(json::Value const& body)
{
    static json::Array const none;
    auto const* messages = body["messages"].as_array();
    EXPECT_NE(messages, nullptr) << json::to_string(body);
    return messages ? *messages : none;
}

} // namespace qlm::test_support
