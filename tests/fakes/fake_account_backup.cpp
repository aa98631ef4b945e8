// The fake account service's backups: backup_begin, the parts posted to backup.php, backup_end
// checking the size and SHA-256 of what came, backup_info, backup_delete and the download, with
// faults on request.
#include "tests/fakes/fake_account_service.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_account_replies.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qlm::fakes {

namespace {

using account_replies::json_reply;
using account_replies::text_of;

// When the service says its copy was made.
constexpr std::int64_t BACKUP_UPDATED = 1'800'000'000;

} // namespace

// The refusal stays in force for every upload until it is set again; nullopt accepts all parts.
void FakeAccountService::refuse_backup_part(std::optional<std::uint64_t> index)
{
    std::lock_guard lock(m_mutex);
    m_refused_part = index;
}

void FakeAccountService::set_backup_download(DownloadFault fault)
{
    std::lock_guard lock(m_mutex);
    m_download_fault = fault;
}

// Puts a backup in place without an upload, so no size or digest is checked; nullopt leaves the
// service with none.
void FakeAccountService::set_backup(std::optional<std::string> sealed)
{
    std::lock_guard lock(m_mutex);
    m_backup = std::move(sealed);
}

std::optional<std::string> FakeAccountService::backup() const
{
    std::lock_guard lock(m_mutex);
    return m_backup;
}

// Takes m_mutex itself, unlike handle_backup_op, so the caller must not hold it.
FakeReply FakeAccountService::handle_backup_file(RecordedRequest const& request, std::string_view query)
{
    auto const header = request.header("authorization");
    std::lock_guard lock(m_mutex);
    auto const op = "backup_" + query_value(query, "op").value_or("");
    // Recorded before the token is checked, so that a test also sees the requests answered with
    // 401; a query of op=part is recorded as backup_part.
    m_requests.push_back({op, header && header->starts_with("Bearer ") ? std::optional(header->substr(7)) : std::nullopt,
        request.body});
    m_changed.notify_all();
    if (!header || !header->starts_with("Bearer ") || !m_valid_tokens.contains(header->substr(7)))
        return json_reply(401, json::Object {{"error", "Sign in first"}});
    if (op == "backup_part" && request.method == "POST") {
        // The leading 0 keeps stoull from throwing on a missing index, which then counts as part
        // 0; "12" becomes "012" and is still 12.
        auto const index = std::stoull("0" + query_value(query, "i").value_or(""));
        if (m_refused_part && *m_refused_part == index)
            return FakeReply {413, "part too large"};
        auto const upload = m_open_uploads.find(query_value(query, "id").value_or(""));
        if (upload == m_open_uploads.end())
            return FakeReply {404, "no such upload"};
        // Kept by index, so a part sent again replaces the earlier one instead of adding to the
        // count that backup_end compares.
        upload->second.parts[index] = request.body;
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "backup_get" && request.method == "GET") {
        if (!m_backup)
            return json_reply(404, json::Object {{"error", "no backup"}});
        // The fault is applied to a copy: m_backup stays whole for later downloads. Of 10 bytes,
        // Cut sends the first 5, while OneByteChanged flips the lowest bit of the byte at index 5
        // and keeps the length.
        auto bytes = *m_backup;
        if (m_download_fault == DownloadFault::Cut)
            bytes.resize(bytes.size() / 2);
        else if (m_download_fault == DownloadFault::OneByteChanged)
            bytes[bytes.size() / 2] ^= 1;
        return FakeReply {200, std::move(bytes), {{"content-type", "application/octet-stream"}}};
    }
    return FakeReply {404, "no such page"};
}

// Takes no lock although it changes the uploads and the backup, so the caller must hold m_mutex.
// An empty result means that the operation is not one of these.
std::optional<FakeReply> FakeAccountService::handle_backup_op(std::string const& op, json::Value const& body)
{
    if (op == "backup_begin") {
        auto id = fmt::format("up-{}", ++m_uploads);
        // The whole begin request is kept, as backup_end measures what arrived against its size,
        // sha256 and parts.
        m_open_uploads[id] = Upload {body, {}};
        return json_reply(200, json::Object {{"id", std::move(id)}});
    }
    if (op == "backup_end") {
        auto const found = m_open_uploads.find(text_of(body, "id"));
        if (found == m_open_uploads.end())
            return json_reply(404, json::Object {{"error", "no such upload"}});
        // The upload is taken out before it is checked, so a failed end also uses up its id: a
        // second backup_end gets 404 and the client has to begin again.
        auto const upload = std::move(found->second);
        m_open_uploads.erase(found);
        std::string whole;
        for (auto const& [index, part] : upload.parts)
            whole += part;
        auto const digest = encoding::hex_encode(crypto::sha256(whole));
        // A field missing from the begin request matches nothing and so fails too. With 3 parts
        // announced and 2 posted the reply is 400, and the earlier backup stays as it was.
        if (upload.begin["size"].as_u64() != whole.size() || text_of(upload.begin, "sha256") != digest
            || upload.begin["parts"].as_u64() != upload.parts.size())
            return json_reply(400, json::Object {{"error", "the backup did not arrive whole"}});
        m_backup = std::move(whole);
        return json_reply(200, json::Object {{"ok", true}, {"size", m_backup->size()}, {"updated", BACKUP_UPDATED}});
    }
    if (op == "backup_info") {
        // Having no backup is a normal answer here, 200 with null, while backup_get answers 404.
        if (!m_backup)
            return json_reply(200, json::Object {{"backup", json::Value()}});
        return json_reply(200,
            json::Object {{"backup", json::Object {{"size", m_backup->size()}, {"updated", BACKUP_UPDATED}}}});
    }
    if (op == "backup_delete") {
        m_backup.reset();
        return json_reply(200, json::Object {{"ok", true}});
    }
    return std::nullopt;
}

// The mailbox: puts, listings in a chosen order, fetches and deletes, with faults on request.

std::optional<FakeReply> FakeAccountService::handle_mail_op(
    std::string const& op, json::Value const& body, std::unique_lock<std::mutex>& lock)
{
    auto const box_of = text_of(body, op == "mail_put" ? "to" : "node_id");
    // The counter comes last in the condition, so only requests for the chosen operation and box
    // raise it. With nth at 2 the first match passes, the second is held and a third passes again.
    if (op.starts_with("mail_") && op == m_mail_hold_op && box_of == m_mail_hold_node
        && ++m_mail_hold_seen == m_mail_hold_at) {
        m_mail_holding = true;
        m_changed.notify_all();
        // Waiting gives up m_mutex, so the test and other requests can go on meanwhile. The held
        // operation is not carried out afterwards: it ends with the 500 below.
        m_changed.wait(lock, [this] { return m_mail_released || m_stopping; });
        m_mail_holding = false;
        return json_reply(500, json::Object {{"error", "the caller went away"}});
    }
    if (op == "mail_put") {
        // Puts are counted only while a limit is set. With a limit of 3, two are stored and the
        // third and all later ones get 507.
        if (m_refuse_put_from && ++m_mail_puts >= *m_refuse_put_from)
            return json_reply(507, json::Object {{"error", "mailbox full"}});
        m_mail[text_of(body, "to")].emplace_back(text_of(body, "name"), text_of(body, "data"));
        return json_reply(200, json::Object {{"ok", true}});
    }
    // Creates an empty box for a node not seen before, so its listing is an empty array and not an
    // error.
    auto& box = m_mail[text_of(body, "node_id")];
    auto const name = text_of(body, "name");
    auto const found = std::find_if(box.begin(), box.end(), [&](auto const& item) { return item.first == name; });
    if (op == "mail_list") {
        std::vector<std::string> names;
        for (auto const& item : box)
            names.push_back(item.first);
        if (m_mail_order == MailOrder::Reversed)
            std::reverse(names.begin(), names.end());
        // From a, b, c, Reversed lists c, b, a, Shuffled b, c, a and Twice a, a, b, b, c, c. Two
        // names are left alone here, as rotating them would merely reverse them.
        if (m_mail_order == MailOrder::Shuffled && names.size() > 2)
            std::rotate(names.begin(), names.begin() + 1, names.end());
        json::Array items;
        for (auto const& item : names) {
            items.push_back(json::Value(item));
            if (m_mail_order == MailOrder::Twice)
                items.push_back(json::Value(item));
        }
        return json_reply(200, json::Object {{"items", std::move(items)}});
    }
    if (op == "mail_get") {
        if (found == box.end())
            return json_reply(404, json::Object {{"error", "no such item"}});
        if (name == m_failing_mail_get)
            return json_reply(500, json::Object {{"error", "mailbox broken"}});
        return json_reply(200, json::Object {{"data", found->second}});
    }
    if (op == "mail_del") {
        if (found != box.end()) {
            // Moved out first, since erase ends the item's life. Erasing the name from
            // m_returning_mail makes the return happen once: the item goes to the back of the box,
            // and the next delete removes it for good.
            auto item = std::move(*found);
            box.erase(found);
            if (m_returning_mail.erase(name) > 0)
                box.push_back(std::move(item));
        }
        return json_reply(200, json::Object {{"ok", true}});
    }
    return std::nullopt;
}

void FakeAccountService::set_mail_order(MailOrder order)
{
    std::lock_guard lock(m_mutex);
    m_mail_order = order;
}

// An empty name ends the fault. The item is still listed and can still be deleted; only fetching
// it fails.
void FakeAccountService::fail_mail_get(std::string name)
{
    std::lock_guard lock(m_mutex);
    m_failing_mail_get = name.empty() ? std::nullopt : std::optional(std::move(name));
}

void FakeAccountService::refuse_mail_put_from(std::optional<std::size_t> nth)
{
    std::lock_guard lock(m_mutex);
    m_refuse_put_from = nth;
    // Counting starts afresh, so nth refers to puts made after this call.
    m_mail_puts = 0;
}

void FakeAccountService::return_after_delete(std::string name)
{
    std::lock_guard lock(m_mutex);
    m_returning_mail.insert(std::move(name));
}

// Arms one hold, to be set before the request it should catch; nth counts from 1. Clearing
// m_mail_released matters, as a release left from an earlier hold would let the new one through at
// once.
void FakeAccountService::hold_mail(std::string op, std::string node_id, std::size_t nth)
{
    std::lock_guard lock(m_mutex);
    m_mail_hold_op = std::move(op);
    m_mail_hold_node = std::move(node_id);
    m_mail_hold_at = nth;
    m_mail_hold_seen = 0;
    m_mail_released = false;
}

// Returns true at once if a request is already held, and false if none is by the end of the limit.
bool FakeAccountService::wait_mail_held(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_mail_holding; });
}

void FakeAccountService::release_mail()
{
    {
        std::lock_guard lock(m_mutex);
        m_mail_released = true;
        // An empty operation name matches no request, so nothing more is held until hold_mail is
        // called again.
        m_mail_hold_op.clear();
    }
    m_changed.notify_all();
}

// Goes straight into the box, past the put limit and without a recorded request.
void FakeAccountService::add_mail(std::string const& node_id, std::string name, std::string data)
{
    std::lock_guard lock(m_mutex);
    m_mail[node_id].emplace_back(std::move(name), std::move(data));
}

// Gives the stored order, whatever set_mail_order chose for listings; an unknown node has no
// names, and asking does not create its box.
std::vector<std::string> FakeAccountService::mail_names(std::string const& node_id) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    if (auto const found = m_mail.find(node_id); found != m_mail.end())
        for (auto const& item : found->second)
            names.push_back(item.first);
    return names;
}

// If a name was put twice, this gives the older item's data, the same one that mail_get finds.
std::optional<std::string> FakeAccountService::mail_data(std::string const& node_id, std::string const& name) const
{
    std::lock_guard lock(m_mutex);
    if (auto const found = m_mail.find(node_id); found != m_mail.end())
        for (auto const& item : found->second)
            if (item.first == name)
                return item.second;
    return std::nullopt;
}

} // namespace qlm::fakes
