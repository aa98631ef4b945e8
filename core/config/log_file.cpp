#include "core/config/data_dir.hpp"

namespace qlm::config {

namespace {

// A log of exactly this size is kept; one byte more and it is moved aside.
constexpr std::uintmax_t LOG_SIZE_LIMIT = 5'000'000;

} // namespace

std::optional<fs::File> prepare_log_file(DataPaths const& paths)
{
    auto logs = paths.data_root / "logs";
    if (!fs::create_folders(logs))
        return std::nullopt;
    auto log = logs / "quillmere.log";
    std::error_code code;
    auto size = std::filesystem::file_size(log, code);
    if (!code && size > LOG_SIZE_LIMIT)
        std::filesystem::rename(log, logs / "quillmere.previous.log", code);
    auto file = fs::File::open_append(log);
    if (!file)
        return std::nullopt;
    return std::move(*file);
}

} // namespace qlm::config
