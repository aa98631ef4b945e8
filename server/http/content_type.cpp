/*
 * Picks a content type from a file name. content_type_for takes the extension from extension_of,
 * lowers its case and searches the sorted TYPES table; a name without an extension, or with an
 * unlisted one, gets application/octet-stream.
 */
#include "server/http/content_type.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace qlm::server::http {

namespace {

constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// The first type the common registry of file extensions lists, for the extensions a web
// interface and its pictures, fonts and media use.
constexpr std::array<std::pair<std::string_view, std::string_view>, 35> TYPES = {{
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "text/plain"},
    {"md", "text/markdown"},
    {"mjs", "application/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ogg", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
}};

} // namespace

// Returns a view into the name, without the dot, so the name's text must outlive it. Only the last
// path part counts: "a.b/c.tar.gz/" gives "gz", and "a.b/c" gives nothing.
std::string_view extension_of(std::string_view name)
{
    while (name.ends_with('/'))
        name.remove_suffix(1);
    if (auto const slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    auto const dot = name.rfind('.');
    // A leading dot alone starts a hidden file's name, not an extension: ".png" has none, while
    // ".a.png" has "png".
    if (dot == std::string_view::npos || dot == 0 || name == "..")
        return {};
    return name.substr(dot + 1);
}

std::string_view content_type_for(std::string_view name)
{
    auto const extension = extension_of(name);
    if (extension.empty())
        return OCTET_STREAM;
    // The table's keys are lower case, so "PNG" must become "png" first. Only ASCII letters
    // change, whatever the locale.
    std::string lower(extension);
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // The binary search needs TYPES sorted by extension; an entry added out of order could be
    // missed.
    auto const found = std::lower_bound(TYPES.begin(), TYPES.end(), lower,
        [](auto const& entry, std::string const& key) { return entry.first < key; });
    // lower_bound gives the first key not less than the one sought, so "jpe" lands on "jpeg" and
    // must be rejected here.
    if (found == TYPES.end() || found->first != lower)
        return OCTET_STREAM;
    return found->second;
}

} // namespace qlm::server::http
