/*
 * Reads and writes the sync records through the codec, and computes the file hashes that a
 * manifest lists. The readers use the codec's byte form, which also demands valid UTF-8; the
 * encoders add to the caller's string. sync_file_hash asks is_memory_file which rule applies and
 * has memory_lines normalise the content where needed.
 */
#include "core/records/sync_wire.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/codec/codec.hpp"

#include <algorithm>

namespace qlm::records {

Result<Hello> hello_from_json(std::string_view bytes)
{
    return codec::from_json_bytes<Hello>(bytes);
}

Result<FileEntry> file_entry_from_json(std::string_view bytes)
{
    return codec::from_json_bytes<FileEntry>(bytes);
}

Result<Manifest> manifest_from_json(std::string_view bytes)
{
    return codec::from_json_bytes<Manifest>(bytes);
}

Result<FileData> file_data_from_json(std::string_view bytes)
{
    return codec::from_json_bytes<FileData>(bytes);
}

Result<Bundle> bundle_from_json(std::string_view bytes)
{
    return codec::from_json_bytes<Bundle>(bytes);
}

Result<ApplyReport> apply_report_from_json(std::string_view bytes)
{
    return codec::from_json_bytes<ApplyReport>(bytes);
}

Result<PullRequest> pull_request_from_json(std::string_view bytes)
{
    return codec::from_json_bytes<PullRequest>(bytes);
}

Result<PairCode> pair_code_from_json(std::string_view bytes)
{
    return codec::from_json_bytes<PairCode>(bytes);
}

Result<std::vector<std::string>> text_list_from_json(std::string_view bytes)
{
    return codec::from_json_bytes<std::vector<std::string>>(bytes);
}

void encode_hello(std::string& out, Hello const& hello)
{
    codec::append_json(out, hello);
}

void encode_file_entry(std::string& out, FileEntry const& entry)
{
    codec::append_json(out, entry);
}

void encode_manifest(std::string& out, Manifest const& manifest)
{
    codec::append_json(out, manifest);
}

void encode_file_data(std::string& out, FileData const& data)
{
    codec::append_json(out, data);
}

void encode_bundle(std::string& out, Bundle const& bundle)
{
    codec::append_json(out, bundle);
}

void encode_apply_report(std::string& out, ApplyReport const& report)
{
    codec::append_json(out, report);
}

void encode_pull_request(std::string& out, PullRequest const& request)
{
    codec::append_json(out, request);
}

void encode_pair_code(std::string& out, PairCode const& code)
{
    codec::append_json(out, code);
}

json::Value apply_report_to_value(ApplyReport const& report)
{
    return codec::to_value(report);
}

// The slash is part of the match: "a/memory.md" counts, while a bare "memory.md" or
// "a/team-memory.md" does not.
bool is_memory_file(std::string_view path)
{
    return path == "team-memory.md" || path.ends_with("/memory.md");
}

namespace {

// Two copies of a memory file that hold the same lines count as the same, whatever their order,
// repeats, blank lines or line ends.
std::string memory_lines(std::string_view content)
{
    // Views into content, which must outlive them; text is copied only when joined below.
    std::vector<std::string_view> lines;
    for (;;) {
        auto end = content.find('\n');
        std::string_view line = content.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Trimming only tests for blankness: the line is kept with its own spaces, so "a" and " a"
        // stay different.
        if (!text::trim(line).empty())
            lines.push_back(line);
        // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing
        // and loop forever.
        if (end == std::string_view::npos)
            break;
        content.remove_prefix(end + 1);
    }
    // unique drops only neighbouring repeats, so the sort has to come first. "b\r\na\n\nb" gives
    // b, a, b, then a, b, b, and at last "a\nb".
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            joined += '\n';
        joined += lines[i];
    }
    return joined;
}

} // namespace

std::string sync_file_hash(std::string_view path, std::string_view content)
{
    // Still 32 characters, and as "m" is no hexadecimal digit, such a hash never equals one made
    // from plain bytes.
    if (is_memory_file(path))
        return "m" + encoding::hex_encode(crypto::sha256(memory_lines(content))).substr(0, 31);
    return encoding::hex_encode(crypto::sha256(content)).substr(0, 32);
}

} // namespace qlm::records
