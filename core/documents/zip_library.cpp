/*
 * Defines load_zip, which opens libzip.so.4 for the functions QLM_ZIP_FUNCTIONS lists.
 */
#include "core/documents/zip_library.hpp"

namespace qlm::documents::detail {

QLM_DEFINE_LIBRARY_LOAD(ZipLibrary, load_zip, "libzip.so.4", QLM_ZIP_FUNCTIONS)

} // namespace qlm::documents::detail
