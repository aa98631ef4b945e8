#pragma once

#include "core/codec/record_table.hpp"
#include "server/bodies/decoder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bodies of the shared-chat routes under /api/shared. People are named by account id, shared
// chats by their id.
namespace qlm::bodies {

// POST /api/shared/from-session.
struct SharedFrom {
    std::string session;
    std::vector<std::string> people;
    // Whether those people may read what was written before the chat was shared.
    bool history = false;

    friend bool operator==(SharedFrom const&, SharedFrom const&) = default;
};
QLM_RECORD(SharedFrom, field(&Self::session, "session", required), field(&Self::people, "people", required),
    field(&Self::history, "history", defaulted));

// POST /api/shared/add.
struct SharedAdd {
    std::string chat;
    std::vector<std::string> people;
    bool history = false;

    friend bool operator==(SharedAdd const&, SharedAdd const&) = default;
};
QLM_RECORD(SharedAdd, field(&Self::chat, "chat", required), field(&Self::people, "people", required),
    field(&Self::history, "history", defaulted));

// POST /api/shared/send: a message, an agent asked to answer, or both.
struct SharedSend {
    std::string chat;
    std::string text;
    // Empty: no agent answers.
    std::string agent;

    friend bool operator==(SharedSend const&, SharedSend const&) = default;
};
QLM_RECORD(SharedSend, field(&Self::chat, "chat", required), field(&Self::text, "text", defaulted),
    field(&Self::agent, "agent", defaulted));

// POST /api/shared/remove: the caller's own account id leaves the chat.
struct SharedRemove {
    std::string chat;
    std::string account;

    friend bool operator==(SharedRemove const&, SharedRemove const&) = default;
};
QLM_RECORD(SharedRemove, field(&Self::chat, "chat", required), field(&Self::account, "account", required));

// POST /api/shared/release: lets a held answer into the chat (send) or discards it.
struct SharedRelease {
    std::string chat;
    std::string id;
    bool send = false;
    // The caller's edit of the held text; none posts it as held.
    std::optional<std::string> text;

    friend bool operator==(SharedRelease const&, SharedRelease const&) = default;
};
QLM_RECORD(SharedRelease, field(&Self::chat, "chat", required), field(&Self::id, "id", required),
    field(&Self::send, "send", required), field(&Self::text, "text", defaulted));

// POST /api/shared/delete.
struct SharedDelete {
    std::string chat;
    std::int64_t seq = 0;
    // False: only from the caller's view and from what the caller's agents read.
    bool for_all = false;

    friend bool operator==(SharedDelete const&, SharedDelete const&) = default;
};
QLM_RECORD(SharedDelete, field(&Self::chat, "chat", required), field(&Self::seq, "seq", required),
    field(&Self::for_all, "for_all", defaulted));

// POST /api/shared/full-send: on lets the caller's agents answer straight into the chat.
struct SharedFullSend {
    std::string chat;
    bool on = false;

    friend bool operator==(SharedFullSend const&, SharedFullSend const&) = default;
};
QLM_RECORD(SharedFullSend, field(&Self::chat, "chat", required), field(&Self::on, "on", required));

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::SharedFrom);
QLM_BODY_DECODER(qlm::bodies::SharedAdd);
QLM_BODY_DECODER(qlm::bodies::SharedSend);
QLM_BODY_DECODER(qlm::bodies::SharedRemove);
QLM_BODY_DECODER(qlm::bodies::SharedRelease);
QLM_BODY_DECODER(qlm::bodies::SharedDelete);
QLM_BODY_DECODER(qlm::bodies::SharedFullSend);
