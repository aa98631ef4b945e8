#include "server/route_pattern.hpp"

#include <algorithm>

namespace qlm::server {

Result<std::vector<PatternSegment>> parse_pattern(std::string_view pattern)
{
    if (!pattern.starts_with('/'))
        return failf(ErrorKind::InvalidInput, "route pattern {} does not begin with /", pattern);
    if (pattern == "/")
        return std::vector<PatternSegment> {PatternSegment {}};

    std::vector<PatternSegment> segments;
    // Kept by a router for as long as it serves: room for exactly its segments.
    segments.reserve(static_cast<std::size_t>(std::ranges::count(pattern, '/')));
    std::string_view rest = pattern.substr(1);
    for (;;) {
        auto const slash = rest.find('/');
        auto const text = rest.substr(0, slash);
        if (!segments.empty() && segments.back().kind == SegmentKind::Rest)
            return failf(ErrorKind::InvalidInput, "route pattern {} has segments after its rest", pattern);
        if (text.empty())
            return failf(ErrorKind::InvalidInput, "route pattern {} has an empty segment", pattern);
        PatternSegment segment {SegmentKind::Literal, std::string(text)};
        if (text.front() == ':' || text.front() == '*') {
            segment.kind = text.front() == ':' ? SegmentKind::Param : SegmentKind::Rest;
            segment.text = std::string(text.substr(1));
            if (segment.text.empty())
                return failf(
                    ErrorKind::InvalidInput, "route pattern {} has a parameter without a name", pattern);
            bool const taken
                = std::any_of(segments.begin(), segments.end(), [&](PatternSegment const& other) {
                      return other.kind != SegmentKind::Literal && other.text == segment.text;
                  });
            if (taken)
                return failf(
                    ErrorKind::InvalidInput, "route pattern {} names {} twice", pattern, segment.text);
        }
        segments.push_back(std::move(segment));
        if (slash == std::string_view::npos)
            return segments;
        rest = rest.substr(slash + 1);
    }
}

std::optional<std::vector<Capture>> match_pattern(
    std::span<PatternSegment const> pattern, std::string_view path)
{
    if (!path.starts_with('/'))
        return std::nullopt;
    std::vector<Capture> captures;
    // Where the next segment begins; past the end once the last one has been taken.
    std::size_t position = 1;
    for (auto const& segment : pattern) {
        if (position > path.size())
            return std::nullopt;
        if (segment.kind == SegmentKind::Rest) {
            auto const rest = path.substr(position);
            if (rest.empty())
                return std::nullopt;
            captures.push_back({segment.text, rest});
            return captures;
        }
        auto const slash = path.find('/', position);
        auto const piece = path.substr(
            position, slash == std::string_view::npos ? std::string_view::npos : slash - position);
        if (segment.kind == SegmentKind::Literal && piece != segment.text)
            return std::nullopt;
        if (segment.kind == SegmentKind::Param) {
            if (piece.empty())
                return std::nullopt;
            captures.push_back({segment.text, piece});
        }
        position = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    }
    if (position != path.size() + 1)
        return std::nullopt;
    return captures;
}

int compare_precedence(std::span<PatternSegment const> a, std::span<PatternSegment const> b)
{
    auto const common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i].kind != b[i].kind)
            return static_cast<int>(a[i].kind) - static_cast<int>(b[i].kind);
    }
    return 0;
}

bool same_shape(std::span<PatternSegment const> a, std::span<PatternSegment const> b)
{
    return std::ranges::equal(a, b, [](PatternSegment const& one, PatternSegment const& other) {
        return one.kind == other.kind && (one.kind != SegmentKind::Literal || one.text == other.text);
    });
}

} // namespace qlm::server
