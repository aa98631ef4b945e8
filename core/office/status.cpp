/*
 * Keeps the status of each office line in a map by slug, and the files root beside it, each behind
 * its own mutex. The public functions take the lock and share one private routine that stores a
 * state with the time it began. A line that can be stopped reports through the variant that checks
 * its stop token under that same lock, while set_line_status writes without such a check.
 */
#include "core/office/office.hpp"
#include "core/office/status.hpp"

#include "core/base/time.hpp"

namespace qlm::office {

namespace {

// The caller must already hold lines_mutex, which is not taken here.
void report(engine::OfficeState& office, std::string_view slug, std::string_view name, std::string_view state,
    std::string_view detail)
{
    auto found = office.lines.find(std::string(slug));
    // A repeated state and detail leave the entry alone, so that since tells when the state began,
    // not when it was last reported; a new name alone is not stored either.
    if (found != office.lines.end() && found->second.state == state && found->second.detail == detail)
        return;
    office.lines.insert_or_assign(std::string(slug),
        OfficeLineStatus {.name = std::string(name),
            .state = std::string(state),
            .detail = std::string(detail),
            .since = time::now_rfc3339(time::Fraction::Auto, time::Offset::Numeric)});
}

} // namespace

void set_line_status(engine::OfficeState& office, std::string_view slug, std::string_view name,
    std::string_view state, std::string_view detail)
{
    std::lock_guard lock(office.lines_mutex);
    report(office, slug, name, state, detail);
}

void report_unless_stopped(engine::OfficeState& office, std::stop_token const& stop, std::string_view slug,
    std::string_view name, std::string_view state, std::string_view detail)
{
    std::lock_guard lock(office.lines_mutex);
    if (!stop.stop_requested())
        report(office, slug, name, state, detail);
}

void stop_and_remove(engine::OfficeState& office, std::stop_source& stop, std::string_view slug)
{
    std::lock_guard lock(office.lines_mutex);
    // request_stop runs registered stop callbacks on this thread, so a callback that takes
    // lines_mutex would deadlock here.
    stop.request_stop();
    office.lines.erase(std::string(slug));
}

void remove_line_status(engine::OfficeState& office, std::string_view slug)
{
    std::lock_guard lock(office.lines_mutex);
    office.lines.erase(std::string(slug));
}

std::optional<OfficeLineStatus> line_status(engine::OfficeState& office, std::string_view slug)
{
    std::lock_guard lock(office.lines_mutex);
    auto found = office.lines.find(std::string(slug));
    if (found == office.lines.end())
        return std::nullopt;
    return found->second;
}

void set_files_root(engine::OfficeState& office, std::string folder)
{
    std::lock_guard lock(office.files_root_mutex);
    office.files_root = std::move(folder);
}

std::optional<std::string> files_root(engine::OfficeState& office)
{
    std::lock_guard lock(office.files_root_mutex);
    return office.files_root;
}

} // namespace qlm::office
