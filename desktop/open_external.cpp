/*
 * Filters addresses by scheme and passes the accepted ones to the system opener on a detached
 * thread, so failures reach the log and not the caller.
 */
#include "desktop/open_external.hpp"

#include "core/log/log.hpp"
#include "core/threads/spawn.hpp"
#include "desktop/navigation.hpp"
#include "desktop/window_config.hpp"

namespace qlm::desktop {

void open_external(SystemOpener const& opener, Url const& url)
{
    if (!is_system_openable(url))
        return;
    // The opener and the text are captured by copy, since the caller's references may end before
    // the thread does.
    auto started = spawn_detached("open-url", [opener, address = url.text] {
        if (auto opened = opener(address); !opened)
            log::warn(LOG_TARGET, "could not open {}: {}", address, opened.error());
    });
    if (!started)
        log::warn(LOG_TARGET, "could not open {}: {}", url.text, started.error());
}

} // namespace qlm::desktop
