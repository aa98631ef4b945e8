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

// Each pixel of the smaller picture is the mean of the pixels it covers.
Rgb shrink(Rgb const& picture, Size size);

// Fitted to IMAGE_SIDE and encoded as JPEG.
Result<ScreenShot> encode_screen(Rgb const& screen);

} // namespace qlm::computer::detail
