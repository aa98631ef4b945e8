#pragma once

#include "core/base/result.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Route patterns: texts of segments separated by "/". A literal segment matches itself exactly
// (case included), ":name" one whole non-empty segment, and a last "*name" the whole rest of the
// path, slashes included, at least one character long.
namespace qlm::server {

enum class SegmentKind { Literal, Param, Rest };

struct PatternSegment {
    SegmentKind kind = SegmentKind::Literal;
    // The literal text, or the parameter's name.
    std::string text {};
};

// "/api/sessions/:id/files" as its segments; "/" alone is the root. Refused: a pattern without its
// leading "/", an empty segment, a parameter without a name, "*name" anywhere but last, a name used
// twice.
Result<std::vector<PatternSegment>> parse_pattern(std::string_view pattern);

struct Capture {
    std::string_view name;
    // As it stands in the path, not percent-decoded.
    std::string_view raw;
};

// The parameters of the path when the whole path matches the pattern, none otherwise. A trailing
// "/" is a segment like any other, so "/api/agents/" does not match "/api/agents".
std::optional<std::vector<Capture>> match_pattern(
    std::span<PatternSegment const> pattern, std::string_view path);

// Which pattern wins when both match a path: at the first place where their kinds differ, a literal
// beats a parameter, which beats the rest. Negative when `a` wins, positive when `b` does, zero when
// neither differs.
int compare_precedence(std::span<PatternSegment const> a, std::span<PatternSegment const> b);

// Whether two patterns match the same paths (their parameter names aside): the same segments,
// with the same literal texts where either has one.
bool same_shape(std::span<PatternSegment const> a, std::span<PatternSegment const> b);

} // namespace qlm::server
