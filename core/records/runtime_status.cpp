/*
 * Turns runtime parts and download progress into JSON values, using the codec and their field
 * tables.
 */
#include "core/records/runtime_status.hpp"

#include "core/codec/codec.hpp"

namespace qlm::records {

json::Value part_to_value(RuntimePart const& part)
{
    return codec::to_value(part);
}

json::Value progress_to_value(DownloadProgress const& progress)
{
    return codec::to_value(progress);
}

} // namespace qlm::records
