#pragma once

#include "core/base/result.hpp"

#include <archive.h>
#include <archive_entry.h>

// libarchive, opened at the first archive read (an install, an interface pack) rather than at the
// program's start: with its compression and XML libraries it is seven of what the loader would map
// before the node answers. Each member is typed as the library's header declares the function.
namespace qlm::runtime {

struct ArchiveLibrary {
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_support_format_zip) read_support_format_zip = nullptr;
    decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
    decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
    decltype(&::archive_read_open_filename) read_open_filename = nullptr;
    decltype(&::archive_read_open_memory) read_open_memory = nullptr;
    decltype(&::archive_read_next_header) read_next_header = nullptr;
    decltype(&::archive_read_data) read_data = nullptr;
    decltype(&::archive_read_data_block) read_data_block = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_perm) entry_perm = nullptr;
    decltype(&::archive_entry_size) entry_size = nullptr;
};

// The library opened once for the process; its failure stays the answer.
Result<ArchiveLibrary const*> load_archive();

// The library once load_archive has succeeded (every reader is made after it).
inline ArchiveLibrary const& archive_library()
{
    return **load_archive();
}

} // namespace qlm::runtime
