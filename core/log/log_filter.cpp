/*
 * Turns the text of a log filter into a default level and a list of per-target levels, and finds
 * the level for a target. Parsing stops at the first bad item with an error that quotes the whole
 * text. It ends by sorting the targets longest first and working out the most verbose level, and
 * both the lookup here and the quick check in the header depend on those two steps.
 */
#include "core/log/log_filter.hpp"

#include <algorithm>
#include <optional>

namespace qlm::log {

namespace {

std::string_view trim_spaces(std::string_view text)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<LevelFilter> parse_level(std::string_view text)
{
    // Only the input is lowered before comparing, so the names in this table must stay in lower
    // case.
    static constexpr std::pair<std::string_view, LevelFilter> names[] = {
        {"trace", LevelFilter::Trace},
        {"debug", LevelFilter::Debug},
        {"info", LevelFilter::Info},
        {"warn", LevelFilter::Warn},
        {"error", LevelFilter::Error},
        {"off", LevelFilter::Off},
    };
    for (auto const& [name, level] : names) {
        // The sizes are compared first because std::equal reads as many characters from the name
        // as the text has.
        bool same = text.size() == name.size()
            && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
               });
        if (same)
            return level;
    }
    return std::nullopt;
}

// Module paths: names of letters, digits, "_" and "-", joined by "::".
bool valid_target(std::string_view target)
{
    auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '-';
    };
    // Takes one name per round: "a::b" checks "a", drops three characters, then checks "b". A
    // trailing "::" leaves an empty name and a third colon lands in the next name, so both are
    // refused.
    for (;;) {
        size_t end = target.find("::");
        std::string_view name = target.substr(0, end);
        if (name.empty() || !std::all_of(name.begin(), name.end(), name_char))
            return false;
        if (end == std::string_view::npos)
            return true;
        target.remove_prefix(end + 2);
    }
}

bool covers(std::string_view directive, std::string_view target)
{
    // What follows the prefix must be nothing or start with "::", so that a match ends at a whole
    // name.
    return target.starts_with(directive)
        && (target.size() == directive.size() || target.substr(directive.size()).starts_with("::"));
}

} // namespace

Result<Filter> Filter::parse(std::string_view text)
{
    auto invalid = [&](std::string_view why) {
        return failf(ErrorKind::InvalidInput, "invalid log filter \"{}\": {}", text, why);
    };

    Filter filter;
    // The default starts out as info, so its value cannot tell whether a bare level was given;
    // this flag can.
    bool default_given = false;
    bool any_item = false;
    std::string_view rest = text;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view item = trim_spaces(rest.substr(0, comma));
        if (!item.empty()) {
            any_item = true;
            // The split is at the first "=", so "a=b=c" fails with "b=c" as an unknown level.
            size_t equals = item.find('=');
            if (equals == std::string_view::npos) {
                auto level = parse_level(item);
                if (!level)
                    return invalid(fmt::format("unknown level \"{}\"", item));
                if (default_given)
                    return invalid("the default level is given twice");
                filter.m_default = *level;
                default_given = true;
            } else {
                std::string_view target = trim_spaces(item.substr(0, equals));
                std::string_view level_text = trim_spaces(item.substr(equals + 1));
                if (!valid_target(target))
                    return invalid(fmt::format("bad target \"{}\"", target));
                auto level = parse_level(level_text);
                if (!level)
                    return invalid(fmt::format("unknown level \"{}\"", level_text));
                bool known = std::any_of(filter.m_directives.begin(), filter.m_directives.end(),
                    [&](Directive const& directive) { return directive.target == target; });
                if (known)
                    return invalid(fmt::format("target \"{}\" is given twice", target));
                filter.m_directives.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (!any_item)
        return invalid("no level given");

    std::stable_sort(filter.m_directives.begin(), filter.m_directives.end(),
        [](Directive const& a, Directive const& b) { return a.target.size() > b.target.size(); });
    // Levels compare by their enum order, where a smaller value lets more through. For
    // "warn,a=debug" this is the lesser of 3 and 1, so debug events get past the quick check and
    // trace events do not.
    filter.m_most_verbose = filter.m_default;
    for (auto const& directive : filter.m_directives)
        filter.m_most_verbose = std::min(filter.m_most_verbose, directive.level);
    return filter;
}

LevelFilter Filter::level_for(std::string_view target) const
{
    // The first match is the longest because of the sort in parse. Two targets of equal length
    // cannot both match, since they would be the same target and parse refuses repeats.
    for (auto const& directive : m_directives) {
        if (covers(directive.target, target))
            return directive.level;
    }
    return m_default;
}

} // namespace qlm::log
