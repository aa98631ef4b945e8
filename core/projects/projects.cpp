#include "core/projects/projects.hpp"

#include "core/base/record.hpp"

namespace qlm::projects {

namespace {

// Writes into a scratch buffer first so that a failed write leaves the answer untouched.
template <typename T>
Result<> append_whole(std::string& out, T const& value)
{
    auto text = QLM_TRY(records::to_json(value));
    out += text;
    return {};
}

} // namespace

Result<> project_entry_to_json(std::string& out, ProjectEntry const& entry)
{
    return append_whole(out, entry);
}

Result<> project_entries_to_json(std::string& out, std::vector<ProjectEntry> const& entries)
{
    return append_whole(out, entries);
}

Result<json::Value> project_entry_to_value(ProjectEntry const& entry)
{
    return records::to_value(entry);
}

} // namespace qlm::projects
