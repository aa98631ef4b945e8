#pragma once

#include "core/base/result.hpp"
#include "core/computer/computer.hpp"

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

// The screen's pixels between the X server and the JPEG the models get.
namespace qlm::computer::detail {

struct Rgb {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<unsigned char> pixels; // 3 bytes a pixel, row after row
};

// A ZPixmap image of a true-colour visual as RGB.
Rgb to_rgb(XImage& image);

// The image fitted to IMAGE_SIDE: each pixel the mean of the screen pixels it covers.
Rgb fitted_rgb(XImage& image);

Result<ScreenShot> encode(Rgb const& picture, Size screen);

} // namespace qlm::computer::detail
