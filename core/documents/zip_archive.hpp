#pragma once

#include "core/base/result.hpp"
#include "core/documents/zip_library.hpp"

#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>

// libzip behind owning handles; only this module sees it.
namespace qlm::documents::detail {

struct ArchiveCloser {
    void operator()(zip_t* archive) const { detail::zip().zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* file) const { detail::zip().zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// The archive library's text for one of its error codes.
std::string zip_reason(int code);
std::string zip_reason(zip_t* archive);

// The package at the path, read only: the system's error when the file does not open, the
// does-not-open error with the library's reason when it is no zip.
Result<Archive> open_package(std::filesystem::path const& path);

// The unpacked bytes of one entry, bounded by PART_SIZE_LIMIT against its declared size and while
// it is read, its CRC-32 checked.
Result<std::string> read_entry(zip_t* archive, std::filesystem::path const& path, std::string_view part);

} // namespace qlm::documents::detail
