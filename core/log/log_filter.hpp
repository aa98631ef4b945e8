#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace qlm::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The least severe level that passes; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// Which events are logged: a default level and per-target levels.
//
// The text is a comma-separated list. A bare level ("warn") sets the default; "target=level" sets
// the level of a target and of its children by "::" path ("zk_core" covers "zk_core::engine" but not
// "zk_core_x"); the longest matching target wins. Levels are trace, debug, info, warn, error and
// off, in any letter case. Without a bare level the default is info. Spaces around items are
// ignored and empty items skipped; anything else unexpected (an unknown level, a malformed target,
// a level or target given twice, no item at all) makes the text invalid.
class Filter {
public:
    // The filter "info".
    Filter() = default;

    static Result<Filter> parse(std::string_view text);

    LevelFilter level_for(std::string_view target) const;

    bool enabled(Level level, std::string_view target) const
    {
        // Most events fail here without looking at the target.
        if (static_cast<std::uint8_t>(level) < static_cast<std::uint8_t>(m_most_verbose))
            return false;
        if (m_directives.empty())
            return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(m_default);
        return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(level_for(target));
    }

private:
    struct Directive {
        std::string target;
        LevelFilter level;
    };

    LevelFilter m_default = LevelFilter::Info;
    std::vector<Directive> m_directives; // longest target first
    LevelFilter m_most_verbose = LevelFilter::Info;
};

} // namespace qlm::log
