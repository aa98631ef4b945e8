#include "core/runtime/archive_library.hpp"

#include "core/base/shared_library.hpp"

namespace qlm::runtime {

namespace {

Result<ArchiveLibrary> bind_archive()
{
    auto const library = QLM_TRY(SharedLibrary::open("libarchive.so.13"));
    ArchiveLibrary f;
    QLM_TRY(library.bind(f.read_new, "archive_read_new"));
    QLM_TRY(library.bind(f.read_free, "archive_read_free"));
    QLM_TRY(library.bind(f.read_support_format_zip, "archive_read_support_format_zip"));
    QLM_TRY(library.bind(f.read_support_format_tar, "archive_read_support_format_tar"));
    QLM_TRY(library.bind(f.read_support_filter_gzip, "archive_read_support_filter_gzip"));
    QLM_TRY(library.bind(f.read_open_filename, "archive_read_open_filename"));
    QLM_TRY(library.bind(f.read_open_memory, "archive_read_open_memory"));
    QLM_TRY(library.bind(f.read_next_header, "archive_read_next_header"));
    QLM_TRY(library.bind(f.read_data, "archive_read_data"));
    QLM_TRY(library.bind(f.read_data_block, "archive_read_data_block"));
    QLM_TRY(library.bind(f.error_string, "archive_error_string"));
    QLM_TRY(library.bind(f.entry_pathname, "archive_entry_pathname"));
    QLM_TRY(library.bind(f.entry_filetype, "archive_entry_filetype"));
    QLM_TRY(library.bind(f.entry_hardlink, "archive_entry_hardlink"));
    QLM_TRY(library.bind(f.entry_perm, "archive_entry_perm"));
    QLM_TRY(library.bind(f.entry_size, "archive_entry_size"));
    return f;
}

} // namespace

Result<ArchiveLibrary const*> load_archive()
{
    return load_once<ArchiveLibrary, bind_archive>();
}

} // namespace qlm::runtime
