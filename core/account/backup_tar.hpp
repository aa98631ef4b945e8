#pragma once

#include "core/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The backups' gzip-compressed tar archives, written and read with zlib alone, one pass from start
// to end. Read: GNU and POSIX headers with their long names, each header's check sum, the gzip
// trailer, and the archive's end, after which nothing may follow. Written: GNU tar, regular files
// only, at gzip's level 1.
namespace qlm::account {

struct TarMember {
    std::string name;
    char type = '0';
    std::uint64_t size = 0;

    bool is_file() const { return type == '0' || type == '\0' || type == '7'; }
    bool is_folder() const { return type == '5'; }
};

class TarWriter {
public:
    static Result<TarWriter> create(std::filesystem::path const& archive);
    TarWriter(TarWriter&&) noexcept;
    TarWriter& operator=(TarWriter&&) noexcept;
    ~TarWriter();

    // A regular file of `size` bytes (mode 0600, written now) whose data follows through `write`;
    // `end_member` pads what `write` did not give with zeros.
    Result<> begin_member(std::string_view name, std::uint64_t size);
    Result<> write(std::string_view data);
    Result<> end_member();
    // The archive's end blocks and the gzip trailer, the file closed.
    Result<> finish();

private:
    struct Stream;
    explicit TarWriter(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> m_stream;
};

class TarReader {
public:
    static Result<TarReader> open(std::filesystem::path const& archive);
    TarReader(TarReader&&) noexcept;
    TarReader& operator=(TarReader&&) noexcept;
    ~TarReader();

    // The next member, the rest of the one before skipped; none once the archive has ended
    // whole, its end checked.
    Result<std::optional<TarMember>> next();
    // Up to `into.size()` bytes of the current member's data; 0 at its end.
    Result<std::size_t> read(std::span<char> into);

private:
    struct Stream;
    explicit TarReader(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> m_stream;
};

} // namespace qlm::account
