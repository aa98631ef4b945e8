#pragma once

#include <optional>
#include <string>
#include <string_view>

// Lets a table of cases hold the readers of several records: each becomes a plain function that
// gives the reader's error message, or none when the input was read.
namespace qlm::records::test {

using Refusal = std::optional<std::string> (*)(std::string_view);

template <auto Read>
std::optional<std::string> refusal(std::string_view input)
{
    auto read = Read(input);
    if (read)
        return std::nullopt;
    return read.error().message();
}

} // namespace qlm::records::test
