#pragma once

#include "core/base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

// The file tools' document work, run as jobs on the blocking pool and awaited: reading an archive
// or a PDF, and rewriting a package, block for as long as the file takes.
namespace qlm::builtins {

// None when the path is no document, else its text or why it could not be read.
std::optional<Result<std::string>> document_text_task(std::filesystem::path const& path);
Result<> document_write_task(std::filesystem::path const& path, std::string const& text);
Result<std::string> document_append_task(std::filesystem::path const& path, std::string const& text);
// Append with `append` when it is given and `find` is empty; Replace in every other case.
Result<std::string> document_edit_task(std::filesystem::path const& path, std::string const& find,
    std::string const& replace, bool all, std::string const& append);

} // namespace qlm::builtins
