/*
 * Turns a peer's route record into a JSON object whose keys are there whether or not the record
 * has a value for them, so that a reader need not test for a missing key.
 */
#include "core/sync/sync.hpp"

#include "core/engine/state.hpp"

namespace qlm::sync {

namespace {

json::Value text_or_null(std::optional<std::string> const& text)
{
    // Only an absent text becomes null; one that is present but empty stays a string.
    return text ? json::Value(*text) : json::Value(nullptr);
}

} // namespace

json::Value peer_status_to_value(engine::RouteState const& status)
{
    return json::Object {
        {"last_attempt", text_or_null(status.last_attempt)},
        {"last_error", text_or_null(status.last_error)},
        {"last_ok", text_or_null(status.last_ok)},
        {"name", text_or_null(status.name)},
        {"pulled", records::apply_report_to_value(status.pulled)},
        {"pushed", records::apply_report_to_value(status.pushed)},
        {"route", text_or_null(status.route)},
        {"waiting_large", status.waiting_large},
    };
}

} // namespace qlm::sync
