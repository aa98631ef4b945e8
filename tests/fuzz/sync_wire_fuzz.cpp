// Feeds bytes to the readers of the sync wire records, as a body opened from another computer:
// nothing may crash, and a record that reads is written and must read again to the same record.
// A bundle's files then go where a received bundle's go, into an account folder of this run, and
// nothing may land outside it.
#include "core/records/sync_wire.hpp"
#include "core/sync/sync.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace stdfs = std::filesystem;
using namespace qlm;

// <temp>/qlm-sync-wire-fuzz-<pid>/account, the only entry of its parent.
stdfs::path g_outside;
stdfs::path g_account;

template <typename T>
void read_again(std::string_view input, Result<T> (*read)(std::string_view),
    void (*write)(std::string&, T const&), char const* what)
{
    auto const record = read(input);
    if (!record) {
        // The refusal's text is built only to be sure building it holds up; its words are not checked.
        (void)record.error().full_text();
        return;
    }
    std::string text;
    write(text, *record);
    auto const again = read(text);
    fuzz::check(again && *again == *record, what);
}

bool inside(stdfs::path const& root, stdfs::path const& path)
{
    auto const relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

void write_into_account(std::vector<records::FileData> const& files)
{
    std::error_code code;
    stdfs::remove_all(g_account, code);
    stdfs::create_directories(g_account);
    for (auto const& file : files)
        if (auto const target = sync::synced_target(g_account, file.path))
            fuzz::check(inside(g_account, *target), "a synced path's place is inside the account folder");
    // Whether the files apply does not matter here: what is checked is that nothing lands outside.
    (void)sync::apply_files(files, g_account);
    auto const entries = std::distance(stdfs::directory_iterator(g_outside), stdfs::directory_iterator());
    fuzz::check(entries == 1, "a bundle's files stay inside the account folder");
}

void check_requests(records::Manifest const& peer)
{
    records::Manifest const local {.node = {.id = "n-local", .name = "here", .addresses = {}, .ts = ""},
        .files = {{.path = "memory/notes.md", .mtime_ms = 5, .size = 3, .hash = "m0"},
            {.path = "agents/a/agent.toml", .mtime_ms = 7, .size = 3, .hash = "h0"}},
        .sessions = {},
        .tombstones = {}};
    auto const requests = sync::compare_manifests(local, peer);
    auto const lists = [](records::Manifest const& manifest, std::string const& path) {
        return std::ranges::any_of(manifest.files, [&](records::FileEntry const& entry) { return entry.path == path; });
    };
    for (auto const& path : requests.pull.files)
        fuzz::check(lists(peer, path), "a pulled file is one the peer lists");
    for (auto const& path : requests.push.files)
        fuzz::check(lists(local, path), "a pushed file is one this computer lists");
}

// Batches for a mailbox: none empty, and a chat's messages beside its row whenever the bundle
// has the row and nothing was too large to go.
void check_batches(records::Bundle const& bundle)
{
    auto const batches = sync::split_into_batches(bundle, 4096);
    for (auto const& batch : batches.batches) {
        fuzz::check(!batch.files.empty() || !batch.sessions.empty() || !batch.messages.empty()
                || !batch.tombstones.empty(),
            "a batch carries something");
        if (batches.too_large > 0)
            continue;
        auto const has_row = [](records::Bundle const& in, std::string const& id) {
            return std::ranges::any_of(in.sessions, [&](records::SessionRow const& row) { return row.id == id; });
        };
        for (auto const& message : batch.messages)
            if (has_row(bundle, message.session_id))
                fuzz::check(has_row(batch, message.session_id), "a chat's messages travel with its row");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char const* temp = std::getenv("TMPDIR");
    g_outside = stdfs::path(temp && *temp ? temp : "/tmp") / ("qlm-sync-wire-fuzz-" + std::to_string(::getpid()));
    g_account = g_outside / "account";
    stdfs::create_directories(g_account);
    std::atexit([] {
        std::error_code code;
        stdfs::remove_all(g_outside, code);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const input = fuzz::text_of(data, size);
    read_again(input, records::hello_from_json, records::encode_hello, "a hello reads again");
    read_again(input, records::file_entry_from_json, records::encode_file_entry, "a file entry reads again");
    read_again(input, records::file_data_from_json, records::encode_file_data, "a file reads again");
    read_again(input, records::apply_report_from_json, records::encode_apply_report, "a report reads again");
    read_again(input, records::pull_request_from_json, records::encode_pull_request, "a pull request reads again");
    read_again(input, records::pair_code_from_json, records::encode_pair_code, "a pairing code reads again");
    // Read only to be sure any input is read safely; the list is not checked.
    (void)records::text_list_from_json(input);

    read_again(input, records::manifest_from_json, records::encode_manifest, "a manifest reads again");
    if (auto const manifest = records::manifest_from_json(input))
        check_requests(*manifest);

    read_again(input, records::bundle_from_json, records::encode_bundle, "a bundle reads again");
    if (auto const bundle = records::bundle_from_json(input)) {
        write_into_account(bundle->files);
        check_batches(*bundle);
    }
    return 0;
}
