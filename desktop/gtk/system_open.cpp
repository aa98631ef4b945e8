#include "desktop/gtk/system_open.hpp"

#include "core/process/process.hpp"

#include <gio/gio.h>

#include <chrono>
#include <string>

namespace qlm::desktop {

namespace {

// Some handlers stay in the foreground until the program they started ends; by then the address
// has been handed over, so such an xdg-open is left to run.
constexpr std::chrono::seconds XDG_OPEN_WAIT {10};

Result<> open_with_gio(std::string const& address)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error))
        return {};
    Error failure(error != nullptr ? error->message : "no program opens it");
    g_clear_error(&error);
    return fail(std::move(failure));
}

Result<> open_with_xdg_open(std::string const& address)
{
    ProcessOptions options;
    options.program = "xdg-open";
    // The address is one argument: it never passes through a shell.
    options.args = {address};
    auto ran = Process::run(std::move(options),
        RunLimits {.time_limit = XDG_OPEN_WAIT,
            .max_output_bytes = 64 * 1024,
            .after_timeout = AfterTimeout::LeaveRunning});
    if (!ran) {
        if (ran.error().is(ErrorKind::Timeout))
            return {};
        return fail(std::move(ran).error());
    }
    if (!ran->status.success()) {
        if (ran->status.code)
            return failf(ErrorKind::Other, "xdg-open exited with status {}", *ran->status.code);
        return failf(ErrorKind::Other, "xdg-open ended by signal {}", ran->status.signal.value_or(0));
    }
    return {};
}

} // namespace

Result<> open_with_system(std::string const& address)
{
    auto by_gio = open_with_gio(address);
    if (by_gio)
        return {};
    auto by_xdg_open = open_with_xdg_open(address);
    if (by_xdg_open)
        return {};
    return failf(
        ErrorKind::Other, "{}; xdg-open: {}", by_gio.error().full_text(), by_xdg_open.error().full_text());
}

} // namespace qlm::desktop
