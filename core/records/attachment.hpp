#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"

// One file of a chat's files folder: its name, its length and its MIME type. Written as compact
// text (name, size, mime) or as a JSON value (mime, name, size); read from a JSON value only.
namespace qlm::records {

struct AttachmentInfo {
    std::string name;
    std::uint64_t size = 0;
    std::string mime;

    friend bool operator==(AttachmentInfo const&, AttachmentInfo const&) = default;
};
// clang-format off
QLM_RECORD(AttachmentInfo,
    field(&Self::name, "name", required),
    field(&Self::size, "size", required),
    field(&Self::mime, "mime", required));
// clang-format on

void attachment_info_to_json(std::string& out, AttachmentInfo const& info);
// A JSON array of the compact texts.
void attachment_infos_to_json(std::string& out, std::vector<AttachmentInfo> const& infos);

json::Value attachment_info_to_value(AttachmentInfo const& info);
json::Value attachment_infos_to_value(std::vector<AttachmentInfo> const& infos);

Result<AttachmentInfo> attachment_info_from_value(json::Value const& value);
// Each element of a JSON array in order, stopping at the first that fails.
Result<std::vector<AttachmentInfo>> attachment_infos_from_value(json::Value const& value);

} // namespace qlm::records
