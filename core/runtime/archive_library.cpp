/*
 * Defines load_archive for libarchive.so.13 from the function list in the header.
 */
#include "core/runtime/archive_library.hpp"

namespace qlm::runtime {

QLM_DEFINE_LIBRARY_LOAD(ArchiveLibrary, load_archive, "libarchive.so.13", QLM_ARCHIVE_FUNCTIONS)

} // namespace qlm::runtime
