#pragma once

#include "core/codec/record_table.hpp"
#include "server/bodies/decoder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bodies of the training routes: lesson books made, imported and merged, runs checked and
// stopped.
namespace qlm::bodies {

// POST /api/training/dataset.
struct DatasetBody {
    std::string name;
    // Whose chats make the lessons when `sessions` is empty; none: every agent's.
    std::optional<std::string> agent;
    std::vector<std::string> sessions;
    // Each lesson opens with its agent's prompt.md as a system message, unless the body says false.
    bool include_system = true;

    friend bool operator==(DatasetBody const&, DatasetBody const&) = default;
};
QLM_RECORD(DatasetBody, field(&Self::name, "name", required), field(&Self::agent, "agent", optional),
    field(&Self::sessions, "sessions", defaulted),
    field(&Self::include_system, "include_system", defaulted(true)));

// POST /api/training/dataset/import.
struct DatasetImportBody {
    std::string name;
    // The file or folder whose lessons are imported.
    std::string source;

    friend bool operator==(DatasetImportBody const&, DatasetImportBody const&) = default;
};
QLM_RECORD(DatasetImportBody, field(&Self::name, "name", required), field(&Self::source, "source", required));

// POST /api/training/dataset/merge.
struct MergeBody {
    std::string name;
    std::vector<std::string> parts;

    friend bool operator==(MergeBody const&, MergeBody const&) = default;
};
QLM_RECORD(MergeBody, field(&Self::name, "name", required), field(&Self::parts, "parts", required));

// POST /api/training/check.
struct CheckBody {
    std::string start_file;
    std::uint64_t lessons = 0;
    // None: the check chooses the number of passes itself.
    std::optional<double> epochs;

    friend bool operator==(CheckBody const&, CheckBody const&) = default;
};
QLM_RECORD(CheckBody, field(&Self::start_file, "start_file", required),
    field(&Self::lessons, "lessons", defaulted, as_usize), field(&Self::epochs, "epochs", optional));

// POST /api/training/stop.
struct StopBody {
    std::string name;

    friend bool operator==(StopBody const&, StopBody const&) = default;
};
QLM_RECORD(StopBody, field(&Self::name, "name", required));

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::DatasetBody);
QLM_BODY_DECODER(qlm::bodies::DatasetImportBody);
QLM_BODY_DECODER(qlm::bodies::MergeBody);
QLM_BODY_DECODER(qlm::bodies::CheckBody);
QLM_BODY_DECODER(qlm::bodies::StopBody);
