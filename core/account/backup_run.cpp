/*
 * Runs whole backups, to the account service or to a folder, and decides when the scheduled ones
 * are due. Both kinds take the backup key first, build a plain archive in a temporary file, seal
 * it, deliver it, and only then record the time in the account's settings. The upload announces
 * the sealed file's size, hash and number of parts, sends the parts in order and closes with a
 * final call. The folder backup moves its file into place and then trims the older ones. The
 * recorded times are what the due checks read on the next round.
 */
#include "core/account/backup.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/config/data_dir.hpp"
#include "core/fs/fs.hpp"
#include "core/log/log.hpp"

#include <fmt/format.h>

#include <fstream>

namespace qlm::account {

namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t DAY_SECONDS = 86'400;

// Uses the same clock as the due checks, in whole seconds, so that a stored time and a later
// comparison agree.
std::string now_text()
{
    return time::format_rfc3339(time::TimePoint(std::chrono::seconds(unix_now())));
}

// A missing text and an unreadable one both give none, which the due checks take as never having
// run.
std::optional<std::int64_t> unix_of(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    auto parsed = time::parse_rfc3339(*text);
    if (!parsed)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count();
}

Result<std::string> sha256_of_file(stdfs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(Error::from_errno(errno, path.string()));
    crypto::Sha256 hash;
    std::string block(1 << 16, '\0');
    // The last read usually falls short and fails, yet its bytes still count: 70,000 bytes are
    // hashed as 65,536 and then 4,464. The loop ends when a read brings nothing.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    if (in.bad())
        return fail(Error(fmt::format("{} could not be read", path.string()), ErrorKind::Io));
    auto const digest = hash.finish();
    return encoding::hex_encode(digest);
}

// The write lock is held from the change until the save is done, so no other change to the
// settings comes between. A caller must not hold a settings lock of its own.
Result<> save_account(engine::Engine& engine, std::function<void(config::AccountConfig&)> const& change)
{
    auto settings = engine.config.write();
    change(settings->account);
    return config::save_app_config(*settings, engine.paths);
}

// "YYYY-MM-DD_HH-MM"
bool is_minute_stamp(std::string_view text)
{
    constexpr std::string_view SHAPE = "0000-00-00_00-00";
    if (text.size() != SHAPE.size())
        return false;
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        bool const digit = text[i] >= '0' && text[i] <= '9';
        // A "0" in the shape stands for any digit and the other characters must match themselves.
        // Only the form is tested, not whether the month or hour exists.
        if (SHAPE[i] == '0' ? !digit : text[i] != SHAPE[i])
            return false;
    }
    return true;
}

Result<> send_parts(engine::Engine const& engine, stdfs::path const& sealed, std::uint64_t size, std::string const& id)
{
    auto const base = service_base_url(engine);
    auto const token = account_token(engine).value_or("");
    std::ifstream in(sealed, std::ios::binary);
    if (!in)
        return fail(Error::from_errno(errno, sealed.string()));
    std::string slice;
    auto const sizes = upload_part_sizes(size);
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        slice.resize(static_cast<std::size_t>(sizes[index]));
        // The sizes add up to the whole sealed file, so a read that falls short means the file is
        // not what was measured, and the upload stops.
        if (!in.read(slice.data(), static_cast<std::streamsize>(slice.size())))
            return fail(Error(fmt::format("{} could not be read", sealed.string()), ErrorKind::Io));
        http::Request post {.method = "POST",
            .url = fmt::format("{}backup.php?op=part&id={}&i={}", base, id, index),
            .headers = {{"authorization", "Bearer " + token}, {"content-type", "application/octet-stream"}},
            .body = slice,
            .options = {.total_timeout = UPLOAD_PART_LIMIT}};
        auto answer = QLM_TRY(http::send(post));
        // An answer outside 200 to 299 counts as a failure too. The first failed part ends the
        // upload, and backup_end is then never sent.
        if (answer.status < 200 || answer.status > 299)
            return fail(fmt::format("backup upload failed on part {}: {}", index, answer.body), ErrorKind::Http);
    }
    return {};
}

} // namespace

// 10,000,000 bytes give two parts of 4,194,304 and one of 1,611,392; 8,388,608 bytes give exactly
// two, and 0 bytes give none.
std::vector<std::uint64_t> upload_part_sizes(std::uint64_t size)
{
    std::vector<std::uint64_t> sizes(size / UPLOAD_PART_BYTES, UPLOAD_PART_BYTES);
    if (size % UPLOAD_PART_BYTES != 0)
        sizes.push_back(size % UPLOAD_PART_BYTES);
    return sizes;
}

Result<json::Value> upload_backup(engine::Engine& engine)
{
    auto const key = QLM_TRY(backup_key(engine));
    // Declared before the temporary files and the results below, so it is destroyed after them and
    // gives memory back once they have released theirs.
    MemoryGivenBack const given_back;
    TempFile const archive(engine.paths.account_dir, "upload.tar.gz");
    TempFile const sealed(engine.paths.account_dir, "upload.qlmbackup");
    auto const plain_size = QLM_TRY(build_backup_archive(engine, {}, archive.path()));
    auto const size = QLM_TRY(seal_backup_file(key, archive.path(), sealed.path()));
    // The hash covers the sealed file, the same bytes that send_parts reads, and not the plain
    // archive.
    auto const digest = QLM_TRY(sha256_of_file(sealed.path()));
    auto const parts = upload_part_sizes(size).size();
    auto const begun = QLM_TRY(call(engine, "backup_begin",
        json::Object {{"parts", parts}, {"sha256", digest}, {"size", size}}, true));
    std::string id;
    if (auto const* value = begun.find("id"); value && value->is_string())
        id = std::string(value->string());
    QLM_TRY(send_parts(engine, sealed.path(), size, id));
    // The read lock ends with this statement, which leaves save_account free to take the write
    // lock below.
    auto const name = engine.config.read()->node.name;
    auto const ended = QLM_TRY(call(engine, "backup_end", json::Object {{"id", id}, {"note", "v1.0.0 " + name}}, true));
    auto const when = now_text();
    // Recorded only after backup_end has succeeded, so a backup sent in part never counts as the
    // last one.
    QLM_TRY(save_account(engine, [&](config::AccountConfig& account) { account.last_backup = when; }));
    auto const member = [&](std::string_view name_of) {
        auto const* value = ended.find(name_of);
        return value ? *value : json::Value();
    };
    return json::Value(json::Object {
        {"ok", true}, {"plain_size", plain_size}, {"size", member("size")}, {"updated", member("updated")}});
}

void cloud_backup_task(engine::SharedEngine const& engine)
{
    // A failed upload leaves the last backup's time as it was, so the next round finds it due again.
    (void)upload_backup(*engine);
}

Result<json::Value> run_local_backup(engine::Engine& engine)
{
    // A copy, so the settings are not locked during a long backup, and a change made meanwhile
    // does not affect this run.
    auto const settings = engine.config.read()->account.local_backup;
    auto const written = settings.folder ? text::trim(*settings.folder) : std::string_view();
    if (written.empty())
        return fail(CHOOSE_A_FOLDER);
    auto const folder = config::expand_home(*settings.folder);
    if (auto made = fs::create_folders(folder); !made)
        return fail(fmt::format("The backup folder cannot be made or opened: {}", made.error().message()));
    auto const key = QLM_TRY(backup_key(engine));
    MemoryGivenBack const given_back;
    TempFile const archive(engine.paths.account_dir, "local.tar.gz");
    auto const plain_size = QLM_TRY(build_backup_archive(engine, settings.include, archive.path()));
    auto const target = folder / backup_file_name(engine);
    // Sealed under a ".part" name in the same folder first, so a half-written file never bears a
    // backup's name; backup_file_entry does not accept that ending.
    auto part = target;
    part += ".part";
    auto sealed = seal_backup_file(key, archive.path(), part);
    std::error_code code;
    // When sealing failed nothing is moved and this holds a plain success, so the error returned
    // below is chosen by looking at the sealing first.
    auto placed = sealed ? fs::move_entry(part, target) : Result<> {};
    if (!sealed || !placed) {
        stdfs::remove(part, code);
        return sealed ? std::unexpected(placed.error()) : std::unexpected(sealed.error());
    }

    // Listed after the new file is in place, so that it counts towards the number kept: with keep
    // 3 and three older backups, the oldest goes.
    stdfs::directory_iterator listing(folder, code);
    if (code)
        return fail(Error::from_error_code(code, folder.string()));
    auto files = list_backup_files(
        std::move(listing), [&](stdfs::directory_entry const& entry) { return backup_file_entry(engine, entry); });
    sort_backup_files(files);
    for (auto const& old : backups_past_keep(files, settings.keep))
        // A copy that cannot be removed now is past the number kept, and the next backup tries it again.
        (void)discard_old_backup(old.path);

    auto const when = now_text();
    QLM_TRY(save_account(engine, [&](config::AccountConfig& account) {
        account.local_backup.last_run = when;
        account.local_backup.last_error.reset();
    }));
    return json::Value(json::Object {{"file", text::to_valid_utf8(target.native())}, {"ok", true},
        {"plain_size", plain_size}, {"size", *sealed}});
}

void local_backup_tick(engine::SharedEngine const& engine)
{
    auto const settings = engine->config.read()->account.local_backup;
    if (!settings.enabled || !settings.folder || text::trim(*settings.folder).empty())
        return;
    if (auto const last = unix_of(settings.last_run)) {
        auto const minutes = (unix_now() - *last) / 60;
        // Less than 5 minutes is treated as 5. The division drops the seconds: 299 seconds after
        // the last run make 4 minutes and wait, 300 make 5 and run.
        if (minutes < std::int64_t(std::max<std::uint32_t>(settings.every_minutes, 5)))
            return;
    }
    auto ran = run_local_backup(*engine);
    if (ran)
        return;
    auto const error = ran.error().message();
    log::warn(LOG_TARGET, "local backup: {}", error);
    auto const when = now_text();
    // Only the record of the failure is lost; the failure itself is in the log above.
    (void)save_account(*engine, [&](config::AccountConfig& account) {
        account.local_backup.last_error = error;
        // A failed run sets the time as well, so the next try waits the full interval instead of
        // coming at the next tick.
        account.local_backup.last_run = when;
    });
}

std::optional<BackupFile> backup_file_entry(engine::Engine const& engine, stdfs::directory_entry const& entry)
{
    auto const name = text::to_valid_utf8(entry.path().filename().native());
    auto const head = fmt::format("quillmere-{}-", config::account_folder_name(engine.paths));
    constexpr std::string_view TAIL = ".qlmbackup";
    // The stamp must fill all the space between head and tail. For the folder "a", a backup of the
    // folder "a-b" leaves "b-" before its stamp and is refused, so one account never trims
    // another's files. The length cannot go below zero: the head ends in "-", which the tail does
    // not contain, so the two cannot overlap.
    if (!name.starts_with(head) || !name.ends_with(TAIL)
        || !is_minute_stamp(std::string_view(name).substr(head.size(), name.size() - head.size() - TAIL.size())))
        return std::nullopt;
    std::error_code code;
    auto const modified = entry.last_write_time(code);
    // A file whose time cannot be read has no place in the order, so it is left out and never
    // discarded.
    if (code)
        return std::nullopt;
    return BackupFile {static_cast<std::int64_t>(modified.time_since_epoch().count()), entry.path()};
}

Result<> discard_old_backup(stdfs::path const& path)
{
    if (fs::move_to_trash(path))
        return {};
    std::error_code code;
    // remove also gives false when the file is already gone; without an error code that counts as
    // discarded.
    if (!stdfs::remove(path, code) && code)
        return fail(Error::from_error_code(code, path.string()));
    return {};
}

bool cloud_backup_due(config::AccountConfig const& account)
{
    if (!account.backup)
        return false;
    auto const last = unix_of(account.last_backup);
    if (!last)
        return true;
    // Due from exactly 86,400 seconds on. A last backup in the future gives a negative difference
    // and is not due.
    return unix_now() - *last >= DAY_SECONDS;
}

} // namespace qlm::account
