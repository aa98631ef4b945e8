#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"

// The reply of Google's OAuth token endpoint, success and error alike; the caller tells them apart
// by `error`. Only read. The tokens are secrets: no message here shows one.
namespace qlm::records {

struct TokenResp {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in; // seconds
    std::optional<std::string> error; // the OAuth error code
    std::optional<std::string> error_description;

    friend bool operator==(TokenResp const&, TokenResp const&) = default;
};
// Every key may be missing or null; the array form needs all five places.
// clang-format off
QLM_RECORD(TokenResp,
    field(&Self::access_token, "access_token", optional),
    field(&Self::refresh_token, "refresh_token", optional),
    field(&Self::expires_in, "expires_in", optional),
    field(&Self::error, "error", optional),
    field(&Self::error_description, "error_description", optional));
// clang-format on

// The whole reply body; only whitespace may follow the record.
Result<TokenResp> token_resp_from_json(std::string_view bytes);

// The refresh token of a code exchange, or why the sign-in failed.
Result<std::string> code_exchange_refresh_token(TokenResp const& reply);
// The access token of a refresh exchange, or why it failed.
Result<std::string> refresh_exchange_access_token(TokenResp const& reply);

// How long a refreshed access token is held: its lifetime less two minutes (never below zero), or
// 58 minutes when the reply gives none.
std::chrono::seconds access_token_lifetime(TokenResp const& reply);

} // namespace qlm::records
