#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The order of a folder listing's folders and files: by lower-cased name (full Unicode
// lower-casing, then bytes), names equal after lower-casing keeping the listing's order.
namespace qlm::api {

struct DirFile {
    std::string name;
    std::uint64_t size = 0; // plays no part in the order
};

void sort_folders(std::vector<std::string>& names);
void sort_files(std::vector<DirFile>& files);

} // namespace qlm::api
