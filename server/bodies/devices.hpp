#pragma once

#include "core/codec/record_table.hpp"
#include "server/bodies/decoder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bodies of the device, approval, report and node routes: the account's devices, sign-in
// approval, local backups, reports and the support note, sync peers, links and stored data.
namespace qlm::bodies {

// POST /api/account/devices/rename.
struct DeviceRename {
    std::string node_id;
    std::string name;

    friend bool operator==(DeviceRename const&, DeviceRename const&) = default;
};
QLM_RECORD(DeviceRename, field(&Self::node_id, "node_id", required), field(&Self::name, "name", required));

// POST /api/account/nodes/forget.
struct NodeForget {
    std::string node_id;

    friend bool operator==(NodeForget const&, NodeForget const&) = default;
};
QLM_RECORD(NodeForget, field(&Self::node_id, "node_id", required));

// POST /api/account/devices/signout and /api/account/approval/target. The same field as
// NodeForget under a name of its own, which its errors show.
struct DeviceId {
    std::string node_id;

    friend bool operator==(DeviceId const&, DeviceId const&) = default;
};
QLM_RECORD(DeviceId, field(&Self::node_id, "node_id", required));

// POST /api/account/backup/local/restore; a leading "~" is the home folder.
struct LocalRestoreBody {
    std::string file;

    friend bool operator==(LocalRestoreBody const&, LocalRestoreBody const&) = default;
};
QLM_RECORD(LocalRestoreBody, field(&Self::file, "file", required));

// POST /api/account/report.
struct ReportBody {
    std::string text;

    friend bool operator==(ReportBody const&, ReportBody const&) = default;
};
QLM_RECORD(ReportBody, field(&Self::text, "text", required));

// POST /api/account/support: the help-and-feedback note. The picture and the recording are data
// URL texts; the route's body limit is larger for them. Either may be left out, empty or null: a
// note without them is a note all the same.
struct SupportBody {
    std::string text;
    std::optional<std::string> picture;
    std::optional<std::string> audio;
    // Where the person was: "the home screen", "a chat", "Settings › " and a tab.
    std::string page;

    friend bool operator==(SupportBody const&, SupportBody const&) = default;
};
QLM_RECORD(SupportBody, field(&Self::text, "text", defaulted), field(&Self::picture, "picture", defaulted),
    field(&Self::audio, "audio", defaulted), field(&Self::page, "page", defaulted));

// POST /api/account/approve-setting.
struct OnOff {
    bool on = false;

    friend bool operator==(OnOff const&, OnOff const&) = default;
};
QLM_RECORD(OnOff, field(&Self::on, "on", required));

// POST /api/account/approval/decide.
struct Decide {
    std::string id;
    bool approve = false;
    // The two-digit number the new device shows, as typed here; left out when turning it down.
    std::int64_t number = 0;

    friend bool operator==(Decide const&, Decide const&) = default;
};
QLM_RECORD(Decide, field(&Self::id, "id", required), field(&Self::approve, "approve", required),
    field(&Self::number, "number", defaulted));

// POST /api/account/approval/code: the mailed code that finishes a waiting sign-in.
struct Code {
    std::string code;

    friend bool operator==(Code const&, Code const&) = default;
};
QLM_RECORD(Code, field(&Self::code, "code", required));

// PUT /api/sync/peers/:id; none keeps what is stored.
struct PeerBody {
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> addresses;

    friend bool operator==(PeerBody const&, PeerBody const&) = default;
};
QLM_RECORD(PeerBody, field(&Self::name, "name", optional), field(&Self::addresses, "addresses", optional));

// POST /api/open-url.
struct OpenUrl {
    std::string url;

    friend bool operator==(OpenUrl const&, OpenUrl const&) = default;
};
QLM_RECORD(OpenUrl, field(&Self::url, "url", required));

// POST /api/storage/clear: a leftover of a stopped install, else the area named by `dir`.
struct StorageClear {
    std::string dir;
    std::string leftover;

    friend bool operator==(StorageClear const&, StorageClear const&) = default;
};
QLM_RECORD(StorageClear, field(&Self::dir, "dir", defaulted), field(&Self::leftover, "leftover", defaulted));

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::DeviceRename);
QLM_BODY_DECODER(qlm::bodies::NodeForget);
QLM_BODY_DECODER(qlm::bodies::DeviceId);
QLM_BODY_DECODER(qlm::bodies::LocalRestoreBody);
QLM_BODY_DECODER(qlm::bodies::ReportBody);
QLM_BODY_DECODER(qlm::bodies::SupportBody);
QLM_BODY_DECODER(qlm::bodies::OnOff);
QLM_BODY_DECODER(qlm::bodies::Decide);
QLM_BODY_DECODER(qlm::bodies::Code);
QLM_BODY_DECODER(qlm::bodies::PeerBody);
QLM_BODY_DECODER(qlm::bodies::OpenUrl);
QLM_BODY_DECODER(qlm::bodies::StorageClear);
