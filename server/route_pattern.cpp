/*
 * Turns route patterns into segments, matches request paths against them and ranks patterns that
 * overlap. Segments are offsets into the pattern's own text, so parsing, matching and comparing
 * all read names and literals through `text_of`. Matching relies on what parsing refuses: a rest
 * segment is last, and names are unique.
 */
#include "server/route_pattern.hpp"

#include <algorithm>
#include <limits>

namespace qlm::server {

// Walks from slash to slash. "/a/:id" gives a literal at 1 of size 1 and a parameter at 4 of size
// 2, its colon left out.
Result<Pattern> parse_pattern(std::string_view pattern)
{
    if (!pattern.starts_with('/'))
        return failf(ErrorKind::InvalidInput, "route pattern {} does not begin with /", pattern);
    // Offsets and sizes are 16 bits wide, so 65,535 bytes is the longest text they can address.
    if (pattern.size() > std::numeric_limits<std::uint16_t>::max())
        return failf(ErrorKind::InvalidInput, "a route pattern of {} bytes", pattern.size());
    Pattern parsed {std::string(pattern), {}};
    if (pattern == "/") {
        // The root is one empty literal at offset 1, which the empty piece after the "/" of the
        // path equals.
        parsed.segments.push_back(PatternSegment {SegmentKind::Literal, 1, 0});
        return parsed;
    }

    auto& segments = parsed.segments;
    // Kept by a router for as long as it serves: room for exactly its segments.
    segments.reserve(static_cast<std::size_t>(std::ranges::count(pattern, '/')));
    std::size_t start = 1;
    for (;;) {
        auto const slash = pattern.find('/', start);
        auto const text = pattern.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!segments.empty() && segments.back().kind == SegmentKind::Rest)
            return failf(ErrorKind::InvalidInput, "route pattern {} has segments after its rest", pattern);
        if (text.empty())
            return failf(ErrorKind::InvalidInput, "route pattern {} has an empty segment", pattern);
        PatternSegment segment {
            SegmentKind::Literal, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(text.size())};
        if (text.front() == ':' || text.front() == '*') {
            segment.kind = text.front() == ':' ? SegmentKind::Param : SegmentKind::Rest;
            ++segment.start;
            --segment.size;
            auto const name = parsed.text_of(segment);
            if (name.empty())
                return failf(
                    ErrorKind::InvalidInput, "route pattern {} has a parameter without a name", pattern);
            bool const taken = std::ranges::any_of(segments, [&](PatternSegment const& other) {
                return other.kind != SegmentKind::Literal && parsed.text_of(other) == name;
            });
            if (taken)
                return failf(ErrorKind::InvalidInput, "route pattern {} names {} twice", pattern, name);
        }
        segments.push_back(segment);
        if (slash == std::string_view::npos)
            return parsed;
        start = slash + 1;
    }
}

std::optional<std::vector<Capture>> match_pattern(Pattern const& pattern, std::string_view path)
{
    if (!path.starts_with('/'))
        return std::nullopt;
    std::vector<Capture> captures;
    // Where the next segment begins; past the end once the last one has been taken.
    std::size_t position = 1;
    for (auto const& segment : pattern.segments) {
        auto const text = pattern.text_of(segment);
        // "/a" against "/a/:id" ends here: after "a" the position is 3 and the path has 2 bytes.
        if (position > path.size())
            return std::nullopt;
        if (segment.kind == SegmentKind::Rest) {
            auto const rest = path.substr(position);
            if (rest.empty())
                return std::nullopt;
            // Captures view the pattern and the path, so they must not outlive either.
            captures.push_back({text, rest});
            return captures;
        }
        auto const slash = path.find('/', position);
        auto const piece = path.substr(
            position, slash == std::string_view::npos ? std::string_view::npos : slash - position);
        if (segment.kind == SegmentKind::Literal && piece != text)
            return std::nullopt;
        if (segment.kind == SegmentKind::Param) {
            if (piece.empty())
                return std::nullopt;
            captures.push_back({text, piece});
        }
        position = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    }
    // Segments ran out before the path did: "/a/b" against "/a" stands at 3, not 5.
    if (position != path.size() + 1)
        return std::nullopt;
    return captures;
}

int compare_precedence(Pattern const& a, Pattern const& b)
{
    auto const common = std::min(a.segments.size(), b.segments.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Relies on the order of the enumerators: Literal against Param gives 0 - 1 = -1, so `a`
        // wins.
        if (a.segments[i].kind != b.segments[i].kind)
            return static_cast<int>(a.segments[i].kind) - static_cast<int>(b.segments[i].kind);
    }
    return 0;
}

bool same_shape(Pattern const& a, Pattern const& b)
{
    // Different lengths are unequal; "/a/:x" and "/a/:y" have the same shape, "/a" and "/b" do
    // not.
    return std::ranges::equal(
        a.segments, b.segments, [&](PatternSegment const& one, PatternSegment const& other) {
            return one.kind == other.kind
                && (one.kind != SegmentKind::Literal || a.text_of(one) == b.text_of(other));
        });
}

} // namespace qlm::server
