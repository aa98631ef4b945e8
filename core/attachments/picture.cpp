/*
 * Turns picture bytes, or a picture file, into a base64 JPEG that can go into a chat message. The
 * bytes pass through decode, which unpacks them to plain RGB, then fit, which shrinks them if a
 * side is longer than PICTURE_SIDE, then the JPEG writer and the base64 encoder. The file entry
 * point checks the size, reads the file and sends its bytes down the same path, adding the file
 * name. A step that fails ends the path, and its error goes back to the caller.
 */
#include "core/attachments/attachments.hpp"

#include "core/base/encoding.hpp"
#include "core/base/shared_library.hpp"
#include "core/fs/fs.hpp"
#include "core/util/paths.hpp"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include <cmath>
#include <memory>

namespace qlm::attachments {

namespace {

// stb and libwebp are opened at the first picture, not by the loader at every start.
#define QLM_PICTURE_STB_FUNCTIONS(X)                                                                         \
    X(stbi_load_from_memory)                                                                                 \
    X(stbi_image_free)                                                                                       \
    X(stbi_failure_reason)                                                                                   \
    X(stbir_resize_uint8_generic)                                                                            \
    X(stbi_write_jpg_to_func)
#define QLM_PICTURE_WEBP_FUNCTIONS(X) X(WebPDecodeRGB) X(WebPFree)

// Calls below go through these members, as in stb->stbi_image_free, so a further stb function has
// to be added to the list above before it can be used this way.
struct PictureStb {
    QLM_PICTURE_STB_FUNCTIONS(QLM_LIBRARY_MEMBER)
};
struct PictureWebp {
    QLM_PICTURE_WEBP_FUNCTIONS(QLM_LIBRARY_MEMBER)
};

} // namespace

QLM_DEFINE_LIBRARY_LOAD(PictureStb, load_picture_stb, "libstb.so.0", QLM_PICTURE_STB_FUNCTIONS)
QLM_DEFINE_LIBRARY_LOAD(PictureWebp, load_picture_webp, "libwebp.so.7", QLM_PICTURE_WEBP_FUNCTIONS)

namespace {

// Rows follow each other without padding, so pixels holds width * height * 3 bytes: 12 for a
// picture of 2 by 2.
struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels; // 3 bytes a pixel, alpha dropped
};

// stb has no WebP decoder, so WebP is picked out by its signature and the rest is left to stb,
// which finds the format itself.
Result<Rgb> decode(std::string_view bytes)
{
    Rgb picture;
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    // RIFF is also the container of other formats such as WAV, so the form type at offset 8 must
    // match too. Bytes 4 to 7 hold a length and are not compared.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
        auto const* webp = QLM_TRY(load_picture_webp());
        // The buffer belongs to libwebp and goes back through its own WebPFree on every way out.
        // decltype takes just the type from the header, which needs no link to the library.
        std::unique_ptr<uint8_t, decltype(&WebPFree)> pixels(
            webp->WebPDecodeRGB(data, bytes.size(), &picture.width, &picture.height), webp->WebPFree);
        if (!pixels)
            return fail(picture_error("the WebP picture could not be decoded"));
        // The cast comes first so that the product is not computed in int: 30000 by 30000 pixels
        // take 2,700,000,000 bytes, more than an int holds.
        picture.pixels.assign(pixels.get(), pixels.get() + std::size_t(picture.width) * picture.height * 3);
        return picture;
    }
    // stb takes the length as an int, which a larger size would not fit.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
        return fail(picture_error("the picture is too large"));
    auto const* stb = QLM_TRY(load_picture_stb());
    int channels = 0;
    // The final 3 makes stb convert grey or RGBA pictures to three channels, which the copy below
    // counts on. channels receives the number in the file itself.
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stb->stbi_load_from_memory(
            data, static_cast<int>(bytes.size()), &picture.width, &picture.height, &channels, 3),
        stb->stbi_image_free);
    if (!pixels) {
        char const* reason = stb->stbi_failure_reason();
        return fail(picture_error(reason ? reason : "unknown picture format"));
    }
    picture.pixels.assign(pixels.get(), pixels.get() + std::size_t(picture.width) * picture.height * 3);
    return picture;
}

// Scales down, never up: a picture within the limit comes back unchanged.
Result<Rgb> fit(Rgb picture)
{
    if (std::max(picture.width, picture.height) <= PICTURE_SIDE)
        return picture;
    // One ratio for both sides keeps the proportions, and the smaller one makes both fit. If
    // PICTURE_SIDE were 1000, 4000 by 2000 would give min(0.25, 0.5) = 0.25 and become 1000 by
    // 500.
    double ratio = std::min(double(PICTURE_SIDE) / picture.width, double(PICTURE_SIDE) / picture.height);
    auto const* stb = QLM_TRY(load_picture_stb());
    Rgb scaled;
    // A very thin picture can round to nothing: a height of 1 at ratio 0.2 gives 0, which is
    // raised to 1.
    scaled.width = std::max(1, int(std::lround(picture.width * ratio)));
    scaled.height = std::max(1, int(std::lround(picture.height * ratio)));
    scaled.pixels.resize(std::size_t(scaled.width) * scaled.height * 3);
    // The zero after each pair of sizes is the row stride and means tightly packed rows, as Rgb
    // keeps them.
    int ok = stb->stbir_resize_uint8_generic(picture.pixels.data(), picture.width, picture.height, 0,
        scaled.pixels.data(), scaled.width, scaled.height, 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0,
        STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    if (!ok)
        return fail(picture_error("the picture could not be scaled"));
    return scaled;
}

// The JPEG writer calls this many times with successive pieces; context is the string that
// collects them.
void append_bytes(void* context, void* data, int size)
{
    static_cast<std::string*>(context)->append(static_cast<char const*>(data), std::size_t(size));
}

} // namespace

Error picture_error(std::string message)
{
    return Error(std::move(message), ErrorKind::Parse);
}

Result<std::pair<std::string, std::string>> picture_for_model(std::string_view bytes)
{
    auto decoded = QLM_TRY(decode(bytes));
    auto picture = QLM_TRY(fit(std::move(decoded)));
    // stb may not have been asked for yet: a small WebP picture is decoded by libwebp and passes
    // fit before its load.
    auto const* stb = QLM_TRY(load_picture_stb());
    std::string jpeg;
    // 3 is the number of channels and 75 the JPEG quality, on a scale up to 100.
    if (!stb->stbi_write_jpg_to_func(
            &append_bytes, &jpeg, picture.width, picture.height, 3, picture.pixels.data(), 75))
        return fail(picture_error("the picture could not be encoded as JPEG"));
    return std::pair {std::string("image/jpeg"), encoding::base64_encode(jpeg)};
}

Result<chat::ContentPart> image_part_from_file(std::filesystem::path const& path)
{
    // The size is checked before reading so that a huge file is not pulled into memory. If the
    // size cannot be found, the read goes ahead and decides the outcome.
    std::error_code code;
    auto size = std::filesystem::file_size(path, code);
    if (!code && size > PICTURE_FILE_LIMIT)
        return fail(picture_error("the picture file is too large to open"));
    auto bytes = QLM_TRY(fs::read_file(path));
    auto [media_type, data] = QLM_TRY(picture_for_model(bytes));
    return chat::ImagePart {std::move(media_type), std::move(data), util::file_name_text(path)};
}

} // namespace qlm::attachments
