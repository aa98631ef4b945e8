#include "desktop/desktop.hpp"

#include "desktop/gtk/shell.hpp"
#include "desktop/gtk/system_open.hpp"
#include "desktop/mic_self_test.hpp"
#include "desktop/window_config.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace qlm::desktop {

bool init_gtk()
{
    // The program name doubles as the Wayland app id and the X11 window class.
    g_set_prgname(std::string(APP_ID).c_str());
    g_set_application_name(std::string(PRODUCT_NAME).c_str());
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

Result<> run(RunOptions options)
{
    auto address = QLM_TRY(parse_url(options.address));
    auto shell = QLM_TRY(Shell::create({.opener = open_with_system}));
    auto main_window = QLM_TRY(shell->open_main_window(address, std::move(options.on_main_window_destroyed)));
    main_window.focus();
    if (mic_self_test_wanted(std::getenv("QLM_SELFTEST_MIC")))
        QLM_TRY(start_mic_self_test(main_window.script_runner()));
    shell->run();
    return {};
}

} // namespace qlm::desktop
