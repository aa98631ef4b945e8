#pragma once

#include "core/base/result.hpp"
#include "core/json/json_value.hpp"
#include "core/threads/channel.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

// The small steps every install of a runtime part takes.
namespace qlm::runtime {

// A step event {"status"}; it waits for room, and a reader that went away does not stop the
// install.
inline void send_step(ChannelSender<json::Value> const& events, std::string status)
{
    (void)events.send(json::Object {{"status", std::move(status)}});
}

// The closing event {"done": true, "status"}.
inline void send_finished(ChannelSender<json::Value> const& events, std::string status)
{
    // A reader that went away does not stop the install.
    (void)events.send(json::Object {{"done", true}, {"status", std::move(status)}});
}

// How long a program installed here may take to tell its version.
inline constexpr auto VERSION_LIMIT = std::chrono::seconds(60);

// Whether the file system has an entry there (links followed); nothing is opened.
inline bool entry_exists(std::filesystem::path const& path)
{
    std::error_code code;
    return std::filesystem::exists(path, code);
}

// Removes a folder with everything in it or a file; a failure is the next step's to meet.
inline void remove_tree(std::filesystem::path const& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// An unpacking area made empty: removed with what it holds, then made again.
Result<> fresh_folder(std::filesystem::path const& path);

// The first entry of a folder's listing that is a folder and not a link; none when there is none.
Result<std::optional<std::filesystem::path>> first_subfolder(std::filesystem::path const& folder);

} // namespace qlm::runtime
