#pragma once

#include "core/base/result.hpp"
#include "core/base/shared_library.hpp"

#include <archive.h>
#include <archive_entry.h>

// libarchive, opened at the first archive read or write (an install, an interface pack, a backup)
// rather than at the program's start: with its compression and XML libraries it is seven of what
// the loader would map before the node answers.
namespace qlm::runtime {

// clang-format off
#define QLM_ARCHIVE_FUNCTIONS(X) \
    X(archive_read_new) X(archive_read_free) X(archive_read_support_format_zip) \
    X(archive_read_support_format_tar) X(archive_read_support_filter_gzip) \
    X(archive_read_open_filename) X(archive_read_open_memory) X(archive_read_next_header) \
    X(archive_read_data) X(archive_read_data_block) X(archive_error_string) X(archive_free) \
    X(archive_write_new) X(archive_write_set_format_gnutar) X(archive_write_add_filter_gzip) \
    X(archive_write_set_filter_option) X(archive_write_open_filename) X(archive_write_header) \
    X(archive_write_data) X(archive_write_finish_entry) X(archive_write_close) \
    X(archive_entry_new) X(archive_entry_free) X(archive_entry_set_pathname_utf8) \
    X(archive_entry_set_size) X(archive_entry_set_filetype) X(archive_entry_set_perm) \
    X(archive_entry_set_mtime) X(archive_entry_pathname) X(archive_entry_pathname_utf8) \
    X(archive_entry_filetype) X(archive_entry_hardlink) X(archive_entry_perm) X(archive_entry_size) \
    X(archive_entry_size_is_set)
// clang-format on

struct ArchiveLibrary {
    QLM_ARCHIVE_FUNCTIONS(QLM_LIBRARY_MEMBER)
};

// The library opened once for the process; its failure stays the answer.
Result<ArchiveLibrary const*> load_archive();

// The library once load_archive has succeeded (every reader is made after it).
inline ArchiveLibrary const& archive_library()
{
    return **load_archive();
}

} // namespace qlm::runtime
