/*
 * Supplies the fixed sizes, labels and titles of the program's windows and the address of the
 * node's page.
 */
#include "desktop/window_config.hpp"

#include <fmt/format.h>

namespace qlm::desktop {

WindowConfig main_window_config()
{
    return {
        .label = std::string(MAIN_WINDOW_LABEL),
        .title = std::string(PRODUCT_NAME),
        .width = 1280,
        .height = 840,
        .min_width = 720,
        .min_height = 480,
    };
}

WindowConfig second_window_config(std::uint32_t number)
{
    // The label is only as unique as `number`: 3 gives "pop-3" each time.
    return {
        .label = fmt::format("pop-{}", number),
        .title = std::string(PRODUCT_NAME),
        .width = 1100,
        .height = 760,
        .min_width = 640,
        .min_height = 440,
    };
}

std::string node_page_url(std::uint16_t port)
{
    // This host is one is_internal_url accepts, and main_window_address appends its query right
    // after the closing slash.
    return fmt::format("http://127.0.0.1:{}/", port);
}

} // namespace qlm::desktop
