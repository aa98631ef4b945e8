#pragma once

#include "core/codec/record_table.hpp"
#include "server/bodies/decoder.hpp"
#include "server/bodies/secret_text.hpp"

#include <optional>
#include <string>

// The bodies of the sign-in and account routes under /api/account, and the interface's log line.
// Passwords are SecretText: handed to the route, never repeated.
namespace qlm::bodies {

// POST /api/account/signup.
struct SignupBody {
    // The code the account service mailed on signup-code.
    std::string email_code;
    std::string name;
    std::string email;
    SecretText password;
    bool share_chats = true;
    // Empty: this computer's name from its node settings.
    std::string device;
    // The version of the Terms accepted; the route refuses an empty one.
    std::string terms;
    std::string invite;

    friend bool operator==(SignupBody const&, SignupBody const&) = default;
};
QLM_RECORD(SignupBody, field(&Self::email_code, "email_code", defaulted),
    field(&Self::name, "name", required), field(&Self::email, "email", required),
    field(&Self::password, "password", required), field(&Self::share_chats, "share_chats", defaulted(true)),
    field(&Self::device, "device", defaulted), field(&Self::terms, "terms", defaulted),
    field(&Self::invite, "invite", defaulted));

// POST /api/account/signup-code.
struct SignupCodeBody {
    std::string email;
    std::string invite;

    friend bool operator==(SignupCodeBody const&, SignupCodeBody const&) = default;
};
QLM_RECORD(SignupCodeBody, field(&Self::email, "email", required), field(&Self::invite, "invite", defaulted));

// POST /api/account/login. The interface sends the sign-up object here too; its other keys are
// skipped.
struct LoginBody {
    std::string email;
    SecretText password;
    std::string device;

    friend bool operator==(LoginBody const&, LoginBody const&) = default;
};
QLM_RECORD(LoginBody, field(&Self::email, "email", required), field(&Self::password, "password", required),
    field(&Self::device, "device", defaulted));

// POST /api/account/login-code: the second step of a sign-in.
struct LoginCodeBody {
    std::string pending;
    std::string code;
    // Not sent again; this computer's keys are made from it once the sign-in completes.
    SecretText password;
    std::string device;

    friend bool operator==(LoginCodeBody const&, LoginCodeBody const&) = default;
};
QLM_RECORD(LoginCodeBody, field(&Self::pending, "pending", required), field(&Self::code, "code", required),
    field(&Self::password, "password", required), field(&Self::device, "device", defaulted));

// POST /api/account/totp/begin, /confirm and /disable; each reads the fields it needs.
struct TotpBody {
    SecretText password;
    std::string code;

    friend bool operator==(TotpBody const&, TotpBody const&) = default;
};
QLM_RECORD(TotpBody, field(&Self::password, "password", defaulted), field(&Self::code, "code", defaulted));

// POST /api/account/reset-request.
struct ResetReq {
    std::string email;

    friend bool operator==(ResetReq const&, ResetReq const&) = default;
};
QLM_RECORD(ResetReq, field(&Self::email, "email", required));

// POST /api/account/reset.
struct ResetBody {
    std::string email;
    std::string code;
    // The new password.
    SecretText password;

    friend bool operator==(ResetBody const&, ResetBody const&) = default;
};
QLM_RECORD(ResetBody, field(&Self::email, "email", required), field(&Self::code, "code", required),
    field(&Self::password, "password", required));

// POST /api/account/unlock.
struct Unlock {
    SecretText password;

    friend bool operator==(Unlock const&, Unlock const&) = default;
};
QLM_RECORD(Unlock, field(&Self::password, "password", required));

// POST /api/account/delete.
struct DeleteBody {
    SecretText password;

    friend bool operator==(DeleteBody const&, DeleteBody const&) = default;
};
QLM_RECORD(DeleteBody, field(&Self::password, "password", required));

// POST /api/account/local: the account settings kept on this computer only; none leaves one as
// it is.
struct LocalBody {
    std::optional<std::string> name;
    std::optional<bool> report_errors;
    std::optional<bool> backup;

    friend bool operator==(LocalBody const&, LocalBody const&) = default;
};
QLM_RECORD(LocalBody, field(&Self::name, "name", optional),
    field(&Self::report_errors, "report_errors", optional), field(&Self::backup, "backup", optional));

// POST /api/log: a line of the interface, written at warn level.
struct LogLine {
    std::string line;

    friend bool operator==(LogLine const&, LogLine const&) = default;
};
QLM_RECORD(LogLine, field(&Self::line, "line", required));

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::SignupBody);
QLM_BODY_DECODER(qlm::bodies::SignupCodeBody);
QLM_BODY_DECODER(qlm::bodies::LoginBody);
QLM_BODY_DECODER(qlm::bodies::LoginCodeBody);
QLM_BODY_DECODER(qlm::bodies::TotpBody);
QLM_BODY_DECODER(qlm::bodies::ResetReq);
QLM_BODY_DECODER(qlm::bodies::ResetBody);
QLM_BODY_DECODER(qlm::bodies::Unlock);
QLM_BODY_DECODER(qlm::bodies::DeleteBody);
QLM_BODY_DECODER(qlm::bodies::LocalBody);
QLM_BODY_DECODER(qlm::bodies::LogLine);
