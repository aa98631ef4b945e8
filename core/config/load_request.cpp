/*
 * Reads the load-file JSON through the codec, with required and defaulted keys set by the
 * QLM_RECORD tables.
 */
#include "core/config/load_request.hpp"

#include "core/codec/codec.hpp"

namespace qlm::loadfile {

Result<LoadReq> load_req_from_json(std::string_view text)
{
    return codec::from_json<LoadReq>(text);
}

Result<LibFile> lib_file_from_json(std::string_view text)
{
    return codec::from_json<LibFile>(text);
}

} // namespace qlm::loadfile
