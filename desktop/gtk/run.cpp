#include "desktop/desktop.hpp"

#include "core/log/log.hpp"
#include "desktop/gtk/main_loop.hpp"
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

namespace {

Result<> set_default_icon(std::string_view png)
{
    if (png.empty())
        return fail("the program carries none", ErrorKind::NotFound);
    GError* error = nullptr;
    GdkPixbuf* icon = nullptr;
    if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error)) {
        bool const wrote
            = gdk_pixbuf_loader_write(loader, reinterpret_cast<guchar const*>(png.data()), png.size(), &error)
            != FALSE;
        // Closing ends the loader either way; its error counts only when the bytes went in.
        bool const closed = gdk_pixbuf_loader_close(loader, wrote ? &error : nullptr) != FALSE;
        icon = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (icon != nullptr)
            gtk_window_set_default_icon(icon);
        g_object_unref(loader);
    }
    if (icon == nullptr) {
        Error failure(error != nullptr ? error->message : "not a picture");
        g_clear_error(&error);
        return fail(std::move(failure));
    }
    return {};
}

} // namespace

Result<> run(RunOptions options)
{
    // Windows without an icon of their own show this one; without it they show none.
    if (auto icon = set_default_icon(options.icon_png); !icon)
        log::warn(LOG_TARGET, "the application icon could not be loaded: {}", icon.error());
    auto address = QLM_TRY(parse_url(options.address));
    auto shell = QLM_TRY(Shell::create({.opener = open_with_system}));
    auto main_window = QLM_TRY(shell->open_main_window(address, std::move(options.on_main_window_destroyed)));
    main_window.focus();
    if (mic_self_test_wanted(std::getenv("QLM_SELFTEST_MIC")))
        QLM_TRY(start_mic_self_test(main_window.script_runner()));
    std::stop_callback const quit(options.stop, [] { post_to_main([] { gtk_main_quit(); }); });
    shell->run();
    return {};
}

} // namespace qlm::desktop
