/*
 * Turns installed model files into JSON lines for the storage overview; the display name comes
 * through a callback, so this code needs no model state of its own.
 */
#include "core/storage/storage.hpp"

namespace qlm::storage {

json::Value text_model_entries(std::span<local::InstalledFile const> files,
    std::function<std::string(std::string_view file)> const& display_name)
{
    json::Array entries;
    for (auto const& file : files) {
        entries.push_back(json::Object {
            {"bytes", file.size_bytes},
            {"detail", file.name},
            {"name", display_name(file.name)},
            {"remove", json::Object {{"file", file.name}, {"kind", "text-model"}}},
        });
    }
    return entries;
}

} // namespace qlm::storage
