/*
 * Reads the computer's total memory in MiB from the kernel's meminfo text. The parser works on any
 * text handed to it, and the query feeds it the real file once and keeps the answer.
 */
#include "core/local/local.hpp"

#include "core/base/text.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace qlm::local {

namespace {

constexpr char MEMINFO[] = "/proc/meminfo";

} // namespace

std::uint64_t mem_total_mb(std::string_view meminfo)
{
    constexpr std::string_view KEY = "MemTotal:";
    while (!meminfo.empty()) {
        auto const end = meminfo.find('\n');
        auto line = meminfo.substr(0, end);
        // Cut before the line is judged, so that `continue` moves on to the next line.
        meminfo.remove_prefix(end == std::string_view::npos ? meminfo.size() : end + 1);
        if (!line.starts_with(KEY))
            continue;
        auto value = text::trim(line.substr(KEY.size()));
        // The kernel writes the amount in KiB: "MemTotal:       16314104 kB".
        if (!value.ends_with(" kB"))
            return 0;
        value = text::trim(value.substr(0, value.size() - 3));
        std::uint64_t kib = 0;
        auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), kib);
        if (error != std::errc() || rest != value.data() + value.size() || value.empty())
            return 0;
        // KiB to MiB, rounded down: 16314104 gives 15931.
        return kib >> 10;
    }
    return 0;
}

std::uint64_t query_total_ram_mb()
{
    // Initialised once, even when threads race for it; a failed read is kept as 0 too.
    static std::uint64_t const total = [] {
        std::ifstream file(MEMINFO);
        if (!file)
            return std::uint64_t {0};
        std::stringstream text;
        text << file.rdbuf();
        return mem_total_mb(text.str());
    }();
    return total;
}

} // namespace qlm::local
