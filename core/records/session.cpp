/*
 * Moves chat rows and digests between JSON and their structs, and writes the store's chats, all
 * through the codec. Rows and digests can be read from text or from bytes, where the bytes must
 * also be valid UTF-8.
 */
#include "core/records/session.hpp"

#include "core/codec/codec.hpp"

namespace qlm::records {

Result<SessionRow> session_row_from_json(std::string_view text)
{
    return codec::from_json<SessionRow>(text);
}

Result<SessionRow> session_row_from_json_bytes(std::string_view bytes)
{
    return codec::from_json_bytes<SessionRow>(bytes);
}

void session_row_to_json(std::string& out, SessionRow const& row)
{
    codec::append_json(out, row);
}

Result<SessionDigest> session_digest_from_json(std::string_view text)
{
    return codec::from_json<SessionDigest>(text);
}

Result<SessionDigest> session_digest_from_json_bytes(std::string_view bytes)
{
    return codec::from_json_bytes<SessionDigest>(bytes);
}

void session_digest_to_json(std::string& out, SessionDigest const& digest)
{
    codec::append_json(out, digest);
}

// The model goes out as a nested object of provider and model, unlike in SessionRow, which holds
// them as two texts.
json::Value session_to_value(StoreSession const& session)
{
    return codec::to_value(session);
}

void session_to_json(std::string& out, StoreSession const& session)
{
    codec::append_json(out, session);
}

} // namespace qlm::records
