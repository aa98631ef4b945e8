#pragma once

#include "core/base/result.hpp"

#include <filesystem>
#include <string_view>

// Ids that are joined into paths of the account folder.
namespace qlm::engine {

class Engine;

// 1 to 128 ASCII letters, digits, "-" and "_": every id the store makes, and nothing that could
// leave the folder it is joined to.
bool is_safe_id(std::string_view id);
// sessions/{chat id} in the account folder; refused with "bad chat id" for an unsafe id.
Result<std::filesystem::path> chat_folder(Engine const& engine, std::string_view chat_id);

} // namespace qlm::engine
