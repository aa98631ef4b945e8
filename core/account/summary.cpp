#include "core/account/account.hpp"

#include <algorithm>

namespace qlm::account {

std::vector<AccountHere> accounts_here(config::DataPaths const& paths)
{
    auto entries = config::read_account_index(paths);
    std::ranges::stable_sort(entries, [](auto const& a, auto const& b) { return a.last_used > b.last_used; });
    std::vector<AccountHere> shown;
    for (auto& entry : entries) {
        if (!entry.email.empty())
            shown.push_back({std::move(entry.name), std::move(entry.email), std::move(entry.last_used)});
    }
    return shown;
}

AccountSummary account_summary(
    config::AppConfig const& config, config::Secrets const& secrets, config::DataPaths const& paths)
{
    auto const& account = config.account;
    bool const signed_in = secrets.contains(ACCOUNT_TOKEN_SECRET);
    auto status = account_status();
    return AccountSummary {
        .signed_in = signed_in,
        .name = account.name,
        .email = account.email,
        .share_chats = account.share_chats,
        .report_errors = account.report_errors,
        .service_url = account.service_url,
        .backup = account.backup,
        .last_backup = account.last_backup,
        .linked = account.wrapped_key.has_value(),
        .pending = signed_in && account.pending,
        .node_id = config.node.id,
        .node_name = config.node.name,
        .signed_out_elsewhere = status.signed_out_elsewhere,
        .link_error = std::move(status.link_error),
        .accounts_here = signed_in ? std::vector<AccountHere> {} : accounts_here(paths),
    };
}

AccountSummary account_summary(engine::Engine const& engine)
{
    // Whether a poll started changes nothing here: the summary reads what the last one left.
    (void)start_status_poll(engine);
    auto secrets = config::load_secrets(engine.paths.account_dir);
    auto const config = engine.config.read();
    return account_summary(*config, secrets ? *secrets : config::Secrets {}, engine.paths);
}

} // namespace qlm::account
