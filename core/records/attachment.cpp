/*
 * Passes attachment records to the codec, which works from the field table declared beside the
 * struct, so a field is added or renamed there and not here.
 */
#include "core/records/attachment.hpp"

#include "core/codec/codec.hpp"

namespace qlm::records {

void attachment_info_to_json(std::string& out, AttachmentInfo const& info)
{
    codec::append_json(out, info);
}

void attachment_infos_to_json(std::string& out, std::vector<AttachmentInfo> const& infos)
{
    codec::append_json(out, infos);
}

json::Value attachment_info_to_value(AttachmentInfo const& info)
{
    return codec::to_value(info);
}

json::Value attachment_infos_to_value(std::vector<AttachmentInfo> const& infos)
{
    return codec::to_value(infos);
}

// The table marks all three fields as required, so a value lacking one gives an error.
Result<AttachmentInfo> attachment_info_from_value(json::Value const& value)
{
    return codec::from_value<AttachmentInfo>(value);
}

Result<std::vector<AttachmentInfo>> attachment_infos_from_value(json::Value const& value)
{
    return codec::from_value<std::vector<AttachmentInfo>>(value);
}

} // namespace qlm::records
