/*
 * Checks the service for a newer interface pack and puts it into use. A check reads the index,
 * picks an entry for this program version, then goes through sequence number, file name,
 * signature, download, checksum and unpacking in that order. Only when all have passed are the
 * archive and its record written and the active pack replaced, so a failure before that leaves the
 * pack in use as it was. QLM_TRY hands the first error straight to the caller. check_for_pack runs
 * one check under the mutex, and update_loop repeats it until it is stopped or retired.
 */
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/version.hpp"
#include "core/fs/fs.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/local/local_state.hpp"
#include "core/log/log.hpp"
#include "core/threads/stop.hpp"
#include "core/uipack/text_member.hpp"
#include "core/uipack/uipack.hpp"

#include <fmt/format.h>

#include <mutex>

namespace qlm::uipack {

namespace {

// The timed check and POST /api/ui-pack both write the pack folder: one at a time.
std::mutex& check_mutex()
{
    // A function-local static is built on first use, and the language makes that safe when two
    // threads arrive together.
    static std::mutex instance;
    return instance;
}

http::Request get_request(std::string url, std::chrono::milliseconds limit)
{
    http::Request request;
    request.url = std::move(url);
    // One limit bounds both the connection and the whole transfer, so an archive must also arrive
    // completely within it.
    request.options.connect_timeout = limit;
    request.options.total_timeout = limit;
    request.options.user_agent = "quillmere";
    return request;
}

Result<> check_status(http::Stream const& stream)
{
    // Statuses below 400 pass. Without this test the body of an error answer would be parsed as an
    // index or hashed as an archive.
    if (stream.status() >= 400)
        return fail(http::refused(fmt::format("{} answered {}", stream.url(), http::status_line(stream.status()))));
    return {};
}

// The whole body, refused at the first byte beyond the limit.
Result<std::string> read_limited(http::Stream& stream, std::uint64_t limit)
{
    std::string body;
    while (true) {
        auto chunk = QLM_TRY(stream.next_chunk());
        // An empty chunk result marks the end of the body.
        if (!chunk)
            return body;
        // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and
        // 8 bytes held, a chunk of 2 is taken and one of 3 refused.
        if (chunk->size() > limit - body.size())
            return fail(TOO_LARGE, ErrorKind::InvalidInput);
        body += *chunk;
    }
}

bool is_sound_file_name(std::string_view file)
{
    // The name is appended to the download address and must stay a single path segment. Any ".."
    // is refused, even inside a name such as "a..b".
    return !file.empty() && file.find('/') == std::string_view::npos && file.find("..") == std::string_view::npos;
}

Result<json::Value> withdrawn(std::filesystem::path const& data_root)
{
    // The status is read after the withdrawal, so the answer shows its effect; a withdrawal counts
    // as a successful check.
    withdraw_pack(data_root);
    return pack_status();
}

Result<json::Value> run_check(
    std::filesystem::path const& data_root, std::string_view service_url, std::chrono::milliseconds limit)
{
    auto const key = pack_public_key();
    // Without a public key no signature can be checked, so the current status is returned before
    // any request is made.
    if (!key)
        return pack_status();
    auto const base = local::download_base_of(service_url);

    auto index_stream = QLM_TRY(http::open(get_request(base + "/ui/pack.json", limit)));
    QLM_TRY(check_status(index_stream));
    // An index is small; one much larger is not an index.
    auto const index_text = QLM_TRY(index_stream.read_all(MAX_ARCHIVE_BYTES));
    auto const index = QLM_TRY(json::parse(index_text));

    // Only a JSON true withdraws here; a missing flag or one of another kind lets the check go on.
    if (auto const* flag = index.find("withdrawn"); flag != nullptr && flag->as_bool() == true)
        return withdrawn(data_root);
    auto const* packs = index.find("packs");
    auto const* items = packs != nullptr ? packs->as_array() : nullptr;
    std::optional<json::Value> entry;
    if (items != nullptr)
        entry = latest_pack_entry(std::span<json::Value const>(items->begin(), items->end()), PROGRAM_VERSION);
    // An index that offers no entry for this program version, which includes "packs" missing or
    // not being an array, is handled like an explicit withdrawal.
    if (!entry)
        return withdrawn(data_root);

    auto const* seq_value = entry->find("seq");
    // A missing or malformed number counts as 0 and so never passes the next test. With pack 7 in
    // use, 6 and 7 end the check and 8 goes on; with none in use, 1 is enough.
    auto const seq = seq_value != nullptr ? seq_value->as_u64().value_or(0) : 0;
    auto const in_use = active_pack();
    if (seq <= (in_use ? in_use->seq : 0))
        return pack_status();

    auto const sha256 = text_member(*entry, "sha256");
    auto const sig = text_member(*entry, "sig");
    auto const file = text_member(*entry, "file");
    auto const notes = text_member(*entry, "notes");
    if (!is_sound_file_name(file))
        return fail(BAD_FILE_NAME, ErrorKind::InvalidInput);
    // Before anything is downloaded.
    QLM_TRY(verify_pack_signature(key, PROGRAM_VERSION, seq, sha256, sig));

    auto archive_stream = QLM_TRY(http::open(get_request(base + "/ui/" + file, limit)));
    QLM_TRY(check_status(archive_stream));
    auto const archive = QLM_TRY(read_limited(archive_stream, MAX_ARCHIVE_BYTES));
    // The signature check was given this digest, so comparing it with the downloaded bytes ties
    // the archive to the signed entry.
    if (encoding::hex_encode(crypto::sha256(archive)) != sha256)
        return fail(CHECKSUM_MISMATCH, ErrorKind::InvalidInput);
    // Unpacking comes before the writes, so an archive that cannot be unpacked never replaces the
    // one in the folder.
    auto files = QLM_TRY(unpack_pack(archive));

    auto const folder = pack_folder(data_root);
    QLM_TRY(fs::create_folders(folder));
    QLM_TRY(fs::write_unshared_file(folder / ARCHIVE_FILE, archive));
    QLM_TRY(fs::write_unshared_file(folder / RECORD_FILE,
        record_json(PackRecord {.app = PROGRAM_VERSION, .notes = notes, .seq = seq, .sha256 = sha256, .sig = sig})));

    // Comes after both writes: if either fails, the function has already returned and the earlier
    // pack stays active.
    replace_active_pack(
        std::make_shared<ActivePack const>(ActivePack {.notes = notes, .files = std::move(files), .seq = seq}));
    log::info(LOG_TARGET, "interface pack {} installed", seq);
    return pack_status();
}

} // namespace

Result<json::Value> check_for_pack(
    std::filesystem::path const& data_root, std::string_view service_url, std::chrono::milliseconds request_limit)
{
    // Held for the whole check, downloads included, so a second caller waits until the first one
    // has finished.
    std::lock_guard lock(check_mutex());
    return run_check(data_root, service_url, request_limit);
}

// Waits once before the first check and then between checks. A false from either wait ends the
// loop, and a missing key means it never starts.
void update_loop(Updater const& updater, std::stop_token stop)
{
    if (!pack_public_key())
        return;
    if (!sleep_for(updater.waits.first, stop))
        return;
    // Retirement is asked about before each check, so it takes effect after the current wait. A
    // failed check is only logged, and the next round tries again.
    while (!updater.retired()) {
        if (auto checked = check_for_pack(updater.data_root, updater.service_url()); !checked)
            log::debug(LOG_TARGET, "interface pack check: {}", checked.error().message());
        if (!sleep_for(updater.waits.every, stop))
            return;
    }
}

} // namespace qlm::uipack
