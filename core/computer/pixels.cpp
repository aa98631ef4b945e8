/*
 * Converts an X image to packed RGB, shrinks it by averaging and encodes it as JPEG in memory.
 * fitted_rgb picks the route: an image that already fits is only converted, one in the plain
 * layout is averaged straight from its own bytes, and any other is first converted at full size.
 * encode then takes the finished picture and records its size next to the screen's.
 */
#include "core/computer/pixels.hpp"

#include "core/base/shared_library.hpp"

#include <X11/Xutil.h>
#include <stb/stb_image_write.h>

#include <bit>
#include <cstring>

namespace qlm::computer::detail {

namespace {

// stb is opened at the first screenshot, not by the loader at every start.
#define QLM_SCREEN_STB_FUNCTIONS(X) X(stbi_write_jpg_to_func)

struct ScreenStb {
    QLM_SCREEN_STB_FUNCTIONS(QLM_LIBRARY_MEMBER)
};

} // namespace

QLM_DEFINE_LIBRARY_LOAD(ScreenStb, load_screen_stb, "libstb.so.0", QLM_SCREEN_STB_FUNCTIONS)

namespace {

// One colour of a pixel value by its mask, scaled to 8 bits.
struct Channel {
    // Declared before max because members are initialized in this order and max is computed from
    // shift.
    int shift = 0;
    unsigned long max = 0;

    // The mask 0xf800 gives shift 11 and max 31, so a channel value of 16 becomes 16 * 255 / 31 =
    // 131 and 31 becomes 255. An empty mask gets shift 0, since its count of trailing zeros would
    // be the full width of the type, an undefined shift.
    explicit Channel(unsigned long mask)
        : shift(mask == 0 ? 0 : std::countr_zero(mask))
        , max(mask >> shift)
    {
    }

    unsigned char of(unsigned long pixel) const
    {
        // A channel without a mask reads as 0 instead of dividing by zero.
        if (max == 0)
            return 0;
        return static_cast<unsigned char>(((pixel >> shift) & max) * 255 / max);
    }
};

// stb hands the JPEG over in pieces, so each call adds to the string passed as the context.
void append_bytes(void* context, void* data, int size)
{
    static_cast<std::string*>(context)->append(static_cast<char const*>(data), std::size_t(size));
}

} // namespace

namespace {

// The pixels of a source picture, `step` bytes a pixel and `stride` a row, with the red, green
// and blue bytes at these offsets.
struct Source {
    // Borrowed: the picture must outlive the Source.
    unsigned char const* data;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t stride;
    int step;
    int red;
    int green;
    int blue;
};

// Each pixel of the smaller picture is the mean of the pixels it covers.
Rgb shrink(Source const& source, Size size)
{
    Rgb smaller;
    smaller.width = size.width;
    smaller.height = size.height;
    smaller.pixels.resize(std::size_t(size.width) * size.height * 3);
    // The source columns [columns[x], columns[x + 1]) of each column of the smaller picture.
    std::vector<std::uint32_t> columns(size.width + 1);
    // Five source columns shrunk to two give the bounds 0, 2, 5: the first covers two columns, the
    // second three. The product is taken in 64 bits so that it cannot overflow before the
    // division.
    for (std::uint32_t x = 0; x <= size.width; ++x)
        columns[x] = std::uint32_t(std::uint64_t(x) * source.width / size.width);
    int const offsets[3] = {source.red, source.green, source.blue};
    // One running sum per colour and output column, cleared for each output row, so the source is
    // read row by row in memory order.
    std::vector<std::uint32_t> sums(std::size_t(size.width) * 3);
    unsigned char* out = smaller.pixels.data();
    for (std::uint32_t y = 0; y < size.height; ++y) {
        auto const top = std::uint32_t(std::uint64_t(y) * source.height / size.height);
        // At least one source row is taken even when both bounds fall on the same one, which keeps
        // the count below above zero. The columns follow the same rule.
        auto const bottom
            = std::max(top + 1, std::uint32_t(std::uint64_t(y + 1) * source.height / size.height));
        std::ranges::fill(sums, 0);
        for (std::uint32_t row = top; row < bottom; ++row) {
            unsigned char const* in = source.data + std::size_t(row) * source.stride;
            for (std::uint32_t x = 0; x < size.width; ++x) {
                auto const last = std::max(columns[x] + 1, columns[x + 1]);
                for (std::uint32_t column = columns[x]; column < last; ++column)
                    for (int colour = 0; colour < 3; ++colour)
                        sums[x * 3 + colour] += in[std::size_t(column) * source.step + offsets[colour]];
            }
        }
        for (std::uint32_t x = 0; x < size.width; ++x) {
            // Must use the same bounds as the summing loops, or the mean is wrong. Adding half the
            // count rounds to nearest: a sum of 11 over 4 pixels gives (11 + 2) / 4 = 3.
            auto const count = (bottom - top) * (std::max(columns[x] + 1, columns[x + 1]) - columns[x]);
            for (int colour = 0; colour < 3; ++colour)
                *out++ = static_cast<unsigned char>((sums[x * 3 + colour] + count / 2) / count);
        }
    }
    return smaller;
}

// The usual true-colour layout: blue, green, red and a spare byte per pixel.
bool plain(XImage const& image)
{
    // With the low byte first, the mask 0xff for blue means byte 0, green is byte 1 and red byte
    // 2. The fast paths rely on exactly these offsets.
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000
        && image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

} // namespace

Rgb to_rgb(XImage& image)
{
    Rgb picture;
    picture.width = std::uint32_t(image.width);
    picture.height = std::uint32_t(image.height);
    picture.pixels.resize(std::size_t(picture.width) * picture.height * 3);
    unsigned char* out = picture.pixels.data();
    if (plain(image)) {
        for (int y = 0; y < image.height; ++y) {
            // Rows start bytes_per_line apart, which can be more than four bytes times the width
            // because of padding.
            auto const* row
                = reinterpret_cast<unsigned char const*>(image.data) + std::size_t(y) * image.bytes_per_line;
            for (int x = 0; x < image.width; ++x, row += 4, out += 3) {
                out[0] = row[2];
                out[1] = row[1];
                out[2] = row[0];
            }
        }
        return picture;
    }
    Channel const red(image.red_mask);
    Channel const green(image.green_mask);
    Channel const blue(image.blue_mask);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x, out += 3) {
            // XGetPixel deals with the image's own depth and byte order, so this slower path works
            // for layouts that plain rejects.
            unsigned long const pixel = XGetPixel(&image, x, y);
            out[0] = red.of(pixel);
            out[1] = green.of(pixel);
            out[2] = blue.of(pixel);
        }
    return picture;
}

Rgb fitted_rgb(XImage& image)
{
    Size const screen {std::uint32_t(image.width), std::uint32_t(image.height)};
    Size const fitted = image_size(screen);
    if (fitted == screen)
        return to_rgb(image);
    // Four bytes a pixel with red at 2, green at 1 and blue at 0; averaging in place avoids a
    // full-size RGB copy.
    if (plain(image))
        return shrink({reinterpret_cast<unsigned char const*>(image.data), screen.width, screen.height,
                          std::size_t(image.bytes_per_line), 4, 2, 1, 0},
            fitted);
    // Kept in a variable because shrink reads its pixels through a pointer. The rows are packed,
    // so the stride is just three times the width.
    auto const whole = to_rgb(image);
    return shrink(
        {whole.pixels.data(), whole.width, whole.height, std::size_t(whole.width) * 3, 3, 0, 1, 2}, fitted);
}

Result<ScreenShot> encode(Rgb const& picture, Size screen)
{
    auto const* stb = QLM_TRY(load_screen_stb());
    ScreenShot shot;
    if (!stb->stbi_write_jpg_to_func(&append_bytes, &shot.jpeg, int(picture.width), int(picture.height), 3,
            picture.pixels.data(), JPEG_QUALITY))
        return fail("the screen could not be encoded as JPEG");
    shot.width = picture.width;
    shot.height = picture.height;
    // Both sizes travel with the picture: their ratios map a point of the image back to the
    // screen.
    shot.screen_width = screen.width;
    shot.screen_height = screen.height;
    return shot;
}

} // namespace qlm::computer::detail
