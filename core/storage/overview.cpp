#include "core/storage/storage.hpp"

#include <algorithm>
#include <system_error>

namespace qlm::storage {

namespace stdfs = std::filesystem;

bool is_listed_path(stdfs::path const& folder, std::vector<stdfs::path> const& listed)
{
    auto const canonical_or_written = [](stdfs::path const& path) {
        std::error_code error;
        auto canonical = stdfs::canonical(path, error);
        return error ? path : canonical;
    };
    auto const wanted = canonical_or_written(folder);
    return std::ranges::any_of(
        listed, [&](auto const& path) { return canonical_or_written(path) == wanted; });
}

std::uint64_t line_bytes(std::uint64_t sum, json::Value const& entry)
{
    if (entry.is_object()) {
        if (auto const* own = entry.find("own"); own && own->as_bool() == true)
            return sum;
        if (auto const* bytes = entry.find("bytes")) {
            if (auto const value = bytes->as_u64())
                return sum + *value;
            if (auto const value = bytes->as_i64(); value && *value >= 0)
                return sum + static_cast<std::uint64_t>(*value);
        }
    }
    return sum;
}

} // namespace qlm::storage
