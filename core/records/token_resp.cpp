/*
 * Decodes a token endpoint reply and turns it into either a usable token or an error worded for
 * the person. A refusal decodes just as a success does, so a caller decodes first and then passes
 * the record to the function that matches the exchange it made; both of those test `error` before
 * they look for their token. Nothing is kept between calls.
 */
#include "core/records/token_resp.hpp"

#include "core/codec/codec.hpp"

#include <algorithm>

namespace qlm::records {

Result<TokenResp> token_resp_from_json(std::string_view bytes)
{
    return codec::from_json_bytes<TokenResp>(bytes);
}

Result<std::string> code_exchange_refresh_token(TokenResp const& reply)
{
    if (reply.error)
        return failf(ErrorKind::InvalidInput, "Google refused the code: {} {}", *reply.error,
            reply.error_description.value_or(""));
    if (!reply.refresh_token)
        return fail(
            "Google returned no refresh token (revoke the app's access in the Google account and sign "
            "in again)",
            ErrorKind::InvalidInput);
    return *reply.refresh_token;
}

Result<std::string> refresh_exchange_access_token(TokenResp const& reply)
{
    if (reply.error)
        return failf(ErrorKind::InvalidInput,
            "Google sign-in expired or revoked ({}); sign in again from Settings › Email", *reply.error);
    if (!reply.access_token)
        return fail("no access token from Google", ErrorKind::InvalidInput);
    return *reply.access_token;
}

std::chrono::seconds access_token_lifetime(TokenResp const& reply)
{
    constexpr std::uint64_t MARGIN = 120;
    constexpr std::chrono::seconds WITHOUT_LIFETIME {3480};
    if (!reply.expires_in)
        return WITHOUT_LIFETIME;
    // Compared before subtracting because the values are unsigned: 3600 gives 3480, while 120 or
    // less gives 0 instead of wrapping round to a huge number.
    std::uint64_t secs = *reply.expires_in > MARGIN ? *reply.expires_in - MARGIN : 0;
    // Capped so that adding it to the monotonic clock's present instant cannot overflow.
    constexpr std::uint64_t LONGEST = 100ULL * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, LONGEST)));
}

} // namespace qlm::records
