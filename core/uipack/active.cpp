/*
 * Manages the interface pack in use: one slot in memory and its copy on disk under the data root.
 * load_active_pack reads the record, has the archive checked and unpacked, and fills the slot only
 * when all of that succeeds. Readers take either a shared pointer to the whole pack or a copy of
 * one file, so replacing or withdrawing a pack does not disturb what they already hold.
 */
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/version.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/uipack/text_member.hpp"
#include "core/uipack/uipack.hpp"

#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace qlm::uipack {

namespace {

// The process's one slot: every Engine shares it, as they share the data root.
struct Slot {
    // Guards the pointer only. The pack behind it is const, so a reader may go on using its
    // shared_ptr after letting go of the lock.
    std::shared_mutex mutex;
    std::shared_ptr<ActivePack const> pack;
};

Slot& slot()
{
    static Slot instance;
    return instance;
}

void remove_folder(std::filesystem::path const& data_root)
{
    // The error is dropped, so a folder that is missing or cannot be removed does not stop the
    // caller.
    std::error_code ignored;
    std::filesystem::remove_all(pack_folder(data_root), ignored);
}

// Digest first, then the signature, and only then is anything decompressed.
Result<std::shared_ptr<ActivePack const>> checked_pack(std::filesystem::path const& folder, PackRecord const& record)
{
    auto const archive = QLM_TRY(fs::read_file(folder / ARCHIVE_FILE));
    // The digests are compared as text, so the record must spell its hex digits exactly as
    // hex_encode does.
    if (encoding::hex_encode(crypto::sha256(archive)) != record.sha256)
        return fail(CHECKSUM_CHANGED, ErrorKind::InvalidInput);
    // Uses the running program's version; load_active_pack has already made sure that record.app
    // equals it.
    QLM_TRY(verify_pack_signature(PROGRAM_VERSION, record.seq, record.sha256, record.sig));
    auto files = QLM_TRY(unpack_pack(archive));
    return std::make_shared<ActivePack const>(
        ActivePack {.notes = record.notes, .files = std::move(files), .seq = record.seq});
}

} // namespace

std::string record_json(PackRecord const& record)
{
    // Objects keep their members in byte order: app, notes, seq, sha256, sig.
    return json::to_string(json::Object {
        {"app", record.app},
        {"notes", record.notes},
        {"seq", record.seq},
        {"sha256", record.sha256},
        {"sig", record.sig},
    });
}

PackRecord parse_record(json::Value const& value)
{
    // A missing seq, or one that as_u64 does not accept, becomes 0 rather than an error.
    auto const* seq = value.find("seq");
    return PackRecord {
        .app = text_member(value, "app"),
        .notes = text_member(value, "notes"),
        .seq = seq != nullptr ? seq->as_u64().value_or(0) : 0,
        .sha256 = text_member(value, "sha256"),
        .sig = text_member(value, "sig"),
    };
}

std::filesystem::path pack_folder(std::filesystem::path const& data_root)
{
    return data_root / PACK_FOLDER;
}

std::shared_ptr<ActivePack const> active_pack()
{
    std::shared_lock lock(slot().mutex);
    return slot().pack;
}

std::shared_ptr<ActivePack const> replace_active_pack(std::shared_ptr<ActivePack const> pack)
{
    std::unique_lock lock(slot().mutex);
    // After the swap the parameter holds the old pack and is returned. If the caller drops it, its
    // files are freed after the lock is released, not while readers wait.
    std::swap(slot().pack, pack);
    return pack;
}

json::Value pack_status()
{
    // One snapshot serves both notes and seq, so they belong to the same pack even if the slot
    // changes meanwhile.
    auto const pack = active_pack();
    return json::Object {
        {"app", PROGRAM_VERSION},
        {"enabled", pack_public_key().has_value()},
        {"notes", pack ? pack->notes : std::string()},
        {"seq", pack ? pack->seq : std::uint64_t {0}},
    };
}

std::optional<std::string> pack_file(std::string_view name)
{
    // Held until the file has been copied, so the pack cannot be replaced between the lookup and
    // the copy.
    std::shared_lock lock(slot().mutex);
    if (!slot().pack)
        return std::nullopt;
    auto const found = slot().pack->files.find(name);
    if (found == slot().pack->files.end())
        return std::nullopt;
    return found->second;
}

void load_active_pack(std::filesystem::path const& data_root)
{
    auto const folder = pack_folder(data_root);
    auto const text = fs::read_file(folder / RECORD_FILE);
    // Without a record that can be read and parsed, both the folder and the slot stay as they are.
    if (!text)
        return;
    auto const value = json::parse(*text);
    if (!value)
        return;
    auto const record = parse_record(*value);
    // A pack belongs to exactly one program version. After an update the old one is dropped here,
    // before its archive is even read.
    if (record.app != PROGRAM_VERSION) {
        remove_folder(data_root);
        return;
    }
    auto pack = checked_pack(folder, record);
    if (!pack) {
        log::warn(LOG_TARGET, "interface pack on disk not used: {}", pack.error().message());
        remove_folder(data_root);
        return;
    }
    log::info(LOG_TARGET, "interface pack {} in use", record.seq);
    replace_active_pack(std::move(*pack));
}

void withdraw_pack(std::filesystem::path const& data_root)
{
    // The slot is emptied before the folder goes, and the old pointer tells whether there was a
    // pack to report.
    auto const had = replace_active_pack(nullptr);
    remove_folder(data_root);
    if (had)
        log::info(LOG_TARGET, "interface pack withdrawn; built-in screens in use");
}

} // namespace qlm::uipack
