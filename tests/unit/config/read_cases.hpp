#pragma once

#include "core/base/result.hpp"
#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

// Table tests of the record readers: each case reads one input and compares what comes out (the
// record written back by the case's writer) or the refusal's message with one exact text.
namespace qlm::test {

using ReadAndWrite = std::function<Result<std::string>(std::string_view)>;

// Reads with `read` and writes the record with `write`: a compact writer or a value writer.
template <typename Read, typename Write>
ReadAndWrite reads(Read read, Write write)
{
    return [read, write](std::string_view input) -> Result<std::string> {
        auto record = QLM_TRY(read(input));
        if constexpr (std::is_same_v<std::invoke_result_t<Write, decltype(record) const&>, json::Value>)
            return json::to_string(write(record));
        else
            return write(record);
    };
}

struct ReadCase {
    std::string_view name;
    ReadAndWrite const& read;
    std::string_view input;
    // The written record, or "error: " and the refusal's message.
    std::string_view expected;
};

inline void run_read_cases(std::span<ReadCase const> cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = c.read(c.input);
        std::string text = got ? *got : "error: " + got.error().message();
        EXPECT_EQ(text, c.expected) << "input: " << c.input;
    }
}

} // namespace qlm::test
