#pragma once

#include "core/codec/record_table.hpp"
#include "server/bodies/decoder.hpp"

#include <string>

// The bodies of the people routes under /api/people, passed on to the account service under the
// same keys.
namespace qlm::bodies {

// POST /api/people/invite: `to` is a username or an e-mail address.
struct PeopleTo {
    std::string to;
    // The person's address when `to` is a username.
    std::string email;

    friend bool operator==(PeopleTo const&, PeopleTo const&) = default;
};
QLM_RECORD(PeopleTo, field(&Self::to, "to", required), field(&Self::email, "email", defaulted));

// POST /api/people/answer.
struct PeopleAnswer {
    std::string account;
    bool accept = false;

    friend bool operator==(PeopleAnswer const&, PeopleAnswer const&) = default;
};
QLM_RECORD(
    PeopleAnswer, field(&Self::account, "account", required), field(&Self::accept, "accept", required));

// POST /api/people/remove: a person by account id, or an invitation by e-mail to someone who has
// no account yet.
struct PeopleRemove {
    std::string account;
    std::string email;

    friend bool operator==(PeopleRemove const&, PeopleRemove const&) = default;
};
QLM_RECORD(
    PeopleRemove, field(&Self::account, "account", defaulted), field(&Self::email, "email", defaulted));

// POST /api/people/handle.
struct PeopleHandle {
    std::string handle;

    friend bool operator==(PeopleHandle const&, PeopleHandle const&) = default;
};
QLM_RECORD(PeopleHandle, field(&Self::handle, "handle", required));

// POST /api/people/verify: the safety code as typed; only its digits are compared.
struct PeopleVerify {
    std::string account;
    std::string code;

    friend bool operator==(PeopleVerify const&, PeopleVerify const&) = default;
};
QLM_RECORD(PeopleVerify, field(&Self::account, "account", required), field(&Self::code, "code", required));

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::PeopleTo);
QLM_BODY_DECODER(qlm::bodies::PeopleAnswer);
QLM_BODY_DECODER(qlm::bodies::PeopleRemove);
QLM_BODY_DECODER(qlm::bodies::PeopleHandle);
QLM_BODY_DECODER(qlm::bodies::PeopleVerify);
