#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

// Writes GGUF heads byte by byte, little-endian, for the reader's tests: a pair is its key, its
// type code and the value's bytes, made by the encoders below.
namespace qlm::gguf::testing {

enum Type : std::uint32_t {
    U8 = 0,
    I8 = 1,
    U16 = 2,
    I16 = 3,
    U32 = 4,
    I32 = 5,
    F32 = 6,
    BOOL = 7,
    STR = 8,
    ARR = 9,
    U64 = 10,
    I64 = 11,
    F64 = 12,
};

template <typename T>
std::string le(T value)
{
    std::string out(sizeof(T), '\0');
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

inline std::string str(std::string_view text)
{
    return le<std::uint64_t>(text.size()) + std::string(text);
}

// An array of `count` elements of one type, their bytes given joined.
inline std::string array(std::uint32_t type, std::uint64_t count, std::string const& elements)
{
    return le<std::uint32_t>(type) + le<std::uint64_t>(count) + elements;
}

class HeadWriter {
public:
    explicit HeadWriter(std::uint32_t version = 3, std::string magic = "GGUF")
        : m_version(version)
        , m_magic(std::move(magic))
    {
    }

    HeadWriter& add(std::string_view key, std::uint32_t type, std::string const& value)
    {
        m_pairs += str(key) + le<std::uint32_t>(type) + value;
        ++m_count;
        return *this;
    }

    HeadWriter& text(std::string_view key, std::string_view value) { return add(key, STR, str(value)); }
    HeadWriter& u32(std::string_view key, std::uint32_t value) { return add(key, U32, le(value)); }

    // The head, followed by `tail` (tensor information the reader must not need).
    std::string bytes(std::string const& tail = {}) const
    {
        return m_magic + le<std::uint32_t>(m_version) + le<std::uint64_t>(0) + le<std::uint64_t>(m_count)
            + m_pairs + tail;
    }

    void write(std::filesystem::path const& path) const { std::ofstream(path, std::ios::binary) << bytes(); }

private:
    std::uint32_t m_version;
    std::string m_magic;
    std::string m_pairs;
    std::uint64_t m_count = 0;
};

} // namespace qlm::gguf::testing
