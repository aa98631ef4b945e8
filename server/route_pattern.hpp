#pragma once

#include "core/base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Route patterns: texts of segments separated by "/". A literal segment matches itself exactly
// (case included), ":name" one whole non-empty segment, and a last "*name" the whole rest of the
// path, slashes included, at least one character long.
namespace qlm::server {

enum class SegmentKind { Literal, Param, Rest };

// A piece of its pattern's text: the literal, or the parameter's name without its mark.
struct PatternSegment {
    SegmentKind kind = SegmentKind::Literal;
    std::uint16_t start = 0;
    std::uint16_t size = 0;
};

// A pattern with its segments; a router keeps one for each of its routes.
struct Pattern {
    std::string text;
    std::vector<PatternSegment> segments;

    std::string_view text_of(PatternSegment const& segment) const
    {
        return std::string_view(text).substr(segment.start, segment.size);
    }
};

// "/api/sessions/:id/files" as its segments; "/" alone is the root. Refused: a pattern without its
// leading "/", an empty segment, a parameter without a name, "*name" anywhere but last, a name used
// twice, a pattern of 64 KiB or more.
Result<Pattern> parse_pattern(std::string_view pattern);

struct Capture {
    std::string_view name;
    // As it stands in the path, not percent-decoded.
    std::string_view raw;
};

// The parameters of the path when the whole path matches the pattern, none otherwise. A trailing
// "/" is a segment like any other, so "/api/agents/" does not match "/api/agents".
std::optional<std::vector<Capture>> match_pattern(Pattern const& pattern, std::string_view path);

// Which pattern wins when both match a path: at the first place where their kinds differ, a literal
// beats a parameter, which beats the rest. Negative when `a` wins, positive when `b` does, zero when
// neither differs.
int compare_precedence(Pattern const& a, Pattern const& b);

// Whether two patterns match the same paths (their parameter names aside): the same segments,
// with the same literal texts where either has one.
bool same_shape(Pattern const& a, Pattern const& b);

} // namespace qlm::server
