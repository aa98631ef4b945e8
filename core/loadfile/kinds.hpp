#pragma once

#include "core/loadfile/loadfile.hpp"

#include <filesystem>
#include <string>
#include <system_error>

// The load kinds, each run by load_from_path on the expanded path it has checked; each answers its
// final sentence.
namespace qlm::loadfile::kinds {

using Path = std::filesystem::path;

// Whether a regular file stands there (links followed); a path that cannot be read is none.
inline bool is_file(Path const& path)
{
    std::error_code code;
    return std::filesystem::is_regular_file(path, code);
}

Result<std::string> uv(engine::Engine& engine, Path const& path, Progress const& progress);
Result<std::string> node(engine::Engine& engine, Path const& path, Progress const& progress);
Result<std::string> runner(engine::Engine& engine, Path const& path, Progress const& progress);
Result<std::string> python_engine(
    engine::Engine& engine, LoadReq const& request, Path const& path, Progress const& progress);
Result<std::string> converter(engine::Engine& engine, Path const& path);

Result<std::string> text_model(
    engine::Engine& engine, LoadReq const& request, Path const& path, Progress const& progress);
Result<std::string> model_file(engine::Engine& engine, Path const& path, Progress const& progress);
Result<std::string> library_model(
    engine::Engine& engine, LoadReq const& request, Path const& path, Progress const& progress);
Result<std::string> picture_part(
    engine::Engine& engine, LoadReq const& request, Path const& path, Progress const& progress);

Result<std::string> media_model(
    engine::Engine& engine, LoadReq const& request, Path const& path, Progress const& progress);
Result<std::string> hearing(
    engine::Engine& engine, LoadReq const& request, Path const& path, Progress const& progress);
Result<std::string> speaking(engine::Engine& engine, Path const& path, Progress const& progress);

} // namespace qlm::loadfile::kinds
