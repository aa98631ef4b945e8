/*
 * Cuts lines into trimmed views or blank-separated words and loads whole files as bytes.
 */
#pragma once

#include "core/base/result.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The small text steps the checks of the tree share.
namespace qlm::layering::detail {

inline std::string_view trimmed(std::string_view text)
{
    // Newlines are not stripped. All-blank text must leave early: substr at npos would throw. The
    // result points into the caller's buffer, which must outlive it.
    auto const first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

inline std::vector<std::string> words_of(std::string_view line)
{
    std::vector<std::string> words;
    std::istringstream in {std::string(line)};
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

inline Result<std::string> read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // An empty file sets failbit on text, not on in, so it comes back as an empty string.
    text << in.rdbuf();
    if (!in)
        return failf(ErrorKind::Io, "cannot read {}", path.string());
    return text.str();
}

} // namespace qlm::layering::detail
