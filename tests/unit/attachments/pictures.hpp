/*
 * Builds sample pictures and a small PDF as byte strings, so that tests need no files beside them.
 * PNG and JPEG come from stb, which hands its output to append_to, WebP comes from libwebp, and
 * the GIF is a fixed table. The encoded pictures are one flat value throughout, as the tests care
 * about format and size; size_of reads the size back.
 */
#pragma once

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <cstdlib>
#include <string>
#include <vector>

// Pictures and a PDF made in memory for the attachment tests.
namespace qlm::attachments::test {

// stb may call this several times for one picture, so it appends. context must point to the
// std::string that collects the bytes.
inline void append_to(void* context, void* data, int size)
{
    static_cast<std::string*>(context)->append(
        static_cast<char const*>(data), static_cast<std::size_t>(size));
}

inline std::string png(int width, int height, int channels = 3)
{
    // Widening width first makes the whole product a size_t instead of an int.
    std::vector<unsigned char> pixels(std::size_t(width) * height * channels, 200);
    std::string out;
    stbi_write_png_to_func(&append_to, &out, width, height, channels, pixels.data(), width * channels);
    return out;
}

inline std::string jpeg(int width, int height)
{
    std::vector<unsigned char> pixels(std::size_t(width) * height * 3, 90);
    std::string out;
    stbi_write_jpg_to_func(&append_to, &out, width, height, 3, pixels.data(), 90);
    return out;
}

inline std::string webp(int width, int height)
{
    std::vector<unsigned char> pixels(std::size_t(width) * height * 3, 120);
    uint8_t* output = nullptr;
    auto size = WebPEncodeRGB(pixels.data(), width, height, width * 3, 80, &output);
    // Copies the bytes, so it has to come before the buffer is freed.
    std::string out(reinterpret_cast<char*>(output), size);
    WebPFree(output);
    return out;
}

// A 1 × 1 GIF.
inline std::string gif()
{
    static unsigned char const bytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
        0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
        0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    return std::string(reinterpret_cast<char const*>(bytes), sizeof bytes);
}

// Width and height of a picture, 0 × 0 when it does not decode.
inline std::pair<int, int> size_of(std::string const& bytes)
{
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(reinterpret_cast<unsigned char const*>(bytes.data()), int(bytes.size()),
            &width, &height, &channels))
        return {0, 0};
    return {width, height};
}

// A one-page PDF whose page says `text`.
inline std::string pdf(std::string const& text)
{
    // An object's number is its place here plus one, and references such as "4 0 R" rely on that
    // order. The fourth is filled in below, once the length of its stream is known.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string stream = "BT /F1 12 Tf 10 50 Td (" + text + ") Tj ET";
    objects[3] = "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream";
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is written, since the xref table must give the byte at which
        // each one starts.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto offset : offsets) {
        // An xref entry is exactly 20 bytes: 10 digits, a blank, 5 digits, a blank, n, a blank and
        // a line break. The 21st holds the closing zero.
        char line[21];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
        + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

} // namespace qlm::attachments::test
