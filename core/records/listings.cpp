/*
 * Turns scan entries and runner statuses into JSON through the shared codec, driven by the field
 * tables declared beside the structs; the text writers add to the caller's string.
 */
#include "core/records/listings.hpp"

#include "core/codec/codec.hpp"

namespace qlm::records {

void scan_entry_to_json(std::string& out, TeamScanEntry const& entry)
{
    codec::append_json(out, entry);
}

void scan_entries_to_json(std::string& out, std::vector<TeamScanEntry> const& entries)
{
    codec::append_json(out, entries);
}

json::Value runner_status_to_value(RunnerStatus const& status)
{
    return codec::to_value(status);
}

void runner_status_to_json(std::string& out, RunnerStatus const& status)
{
    codec::append_json(out, status);
}

} // namespace qlm::records
