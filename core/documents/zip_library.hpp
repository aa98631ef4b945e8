#pragma once

#include "core/base/result.hpp"
#include "core/base/shared_library.hpp"

#include <zip.h>

// libzip, opened at the first office document read or written rather than at the program's start:
// with it goes libcrypto, the largest library the loader would otherwise map.
namespace qlm::documents::detail {

// clang-format off
#define QLM_ZIP_FUNCTIONS(X) \
    X(zip_close) X(zip_discard) X(zip_error_code_zip) X(zip_error_fini) X(zip_error_init) \
    X(zip_error_init_with_code) X(zip_error_strerror) X(zip_fclose) X(zip_fdopen) X(zip_file_add) \
    X(zip_file_get_error) X(zip_file_get_external_attributes) X(zip_file_set_external_attributes) \
    X(zip_file_set_mtime) X(zip_fopen_index) X(zip_fread) X(zip_get_error) X(zip_get_name) \
    X(zip_get_num_entries) X(zip_name_locate) X(zip_open) X(zip_open_from_source) \
    X(zip_set_file_compression) X(zip_source_buffer) X(zip_source_buffer_create) X(zip_source_close) \
    X(zip_source_error) X(zip_source_free) X(zip_source_keep) X(zip_source_open) X(zip_source_read) \
    X(zip_source_zip) X(zip_stat_index) X(zip_stat_init)
// clang-format on

struct ZipLibrary {
    QLM_ZIP_FUNCTIONS(QLM_LIBRARY_MEMBER)
};

// The library opened once for the process; its failure stays the answer.
Result<ZipLibrary const*> load_zip();

// The library once load_zip has succeeded (every archive is opened after it).
inline ZipLibrary const& zip()
{
    return **load_zip();
}

} // namespace qlm::documents::detail
