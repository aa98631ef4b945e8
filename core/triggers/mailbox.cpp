/*
 * Keeps one Mailbox for the whole process behind a mutex; set_mailbox replaces it and mailbox()
 * hands out a copy. The slot starts out with functions that return an error, so a caller gets a
 * Result even before anything is installed.
 */
#include "core/triggers/triggers.hpp"

#include <mutex>
#include <utility>

namespace qlm::triggers {

namespace {

Error not_available()
{
    return Error("mail is not available yet");
}

// Outside a node, which installs the IMAP mailbox at start, nothing reads mail.
Mailbox unavailable_mailbox()
{
    return Mailbox {
        .list_messages
        = [](config::Secrets const&, config::EmailAccount const&, std::string_view, std::size_t,
              bool) -> Result<std::vector<email::MailRow>> { return fail(not_available()); },
        .read_message = [](config::Secrets const&, config::EmailAccount const&, std::string_view,
                            std::uint32_t, bool) -> Result<std::string> { return fail(not_available()); },
    };
}

struct Installed {
    std::mutex mutex;
    Mailbox mailbox = unavailable_mailbox();
};

Installed& installed()
{
    static Installed instance;
    return instance;
}

} // namespace

void set_mailbox(Mailbox mailbox)
{
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    slot.mailbox = std::move(mailbox);
}

Mailbox mailbox()
{
    // The lock covers only the copy. The caller runs the copied functions after it is released, so
    // a slow mail call does not block set_mailbox.
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    return slot.mailbox;
}

} // namespace qlm::triggers
