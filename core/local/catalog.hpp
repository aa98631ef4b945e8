#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The sixteen text models the node knows without asking anyone, compiled in. The first eight are
// current; the legacy eight stay known so that files downloaded from them keep their names.
namespace qlm::local {

struct CatalogEntry {
    std::string id;
    std::string name;
    std::string blurb;
    std::string file; // the name in the models folder
    std::string url; // the model hub's base address, "/", repository, "/resolve/main/", remote file
    std::string base_repo; // the model the file was made from, owner/name
    std::string license;
    std::string mmproj_url; // the picture part's address; empty when the model has none
    std::uint64_t size_bytes = 0;
    float params_b = 0;
    std::uint32_t layers = 0;
    std::uint32_t ctx = 0;
    float active_b = 0; // parameters at work on each word of a mixture model; 0 when dense
    bool legacy = false;
};

// The entries in their fixed order, the addresses on the model hub's base address.
std::vector<CatalogEntry> builtin_catalog();

// The first entry whose field equals the text byte for byte.
std::optional<CatalogEntry> catalog_entry_by_id(std::string_view id);
std::optional<CatalogEntry> catalog_entry_by_file(std::string_view file);

} // namespace qlm::local
