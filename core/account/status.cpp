#include "core/account/account.hpp"

#include <mutex>
#include <utility>

namespace qlm::account {

namespace {

struct SharedStatus {
    std::mutex lock;
    AccountStatus status;
};

SharedStatus& shared_status()
{
    static auto& shared = *new SharedStatus;
    return shared;
}

} // namespace

AccountStatus account_status()
{
    auto& shared = shared_status();
    std::scoped_lock guard(shared.lock);
    return shared.status;
}

void set_link_error(std::optional<std::string> error)
{
    auto& shared = shared_status();
    std::scoped_lock guard(shared.lock);
    shared.status.link_error = std::move(error);
}

void set_approval_pending(bool pending)
{
    auto& shared = shared_status();
    std::scoped_lock guard(shared.lock);
    shared.status.approval_pending = pending;
}

void set_signed_out_elsewhere(bool signed_out)
{
    auto& shared = shared_status();
    std::scoped_lock guard(shared.lock);
    shared.status.signed_out_elsewhere = signed_out;
}

} // namespace qlm::account
