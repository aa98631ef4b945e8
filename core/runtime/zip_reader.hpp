#pragma once

#include "core/base/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct archive;

// A zip archive read entry by entry, for the unpacker and the uv wheel; libarchive stays behind it.
namespace qlm::runtime {

class ZipReader {
public:
    struct Entry {
        enum class Kind { File, Folder, Link, Other };
        std::string path; // as stored
        Kind kind = Kind::Other;
        mode_t mode = 0; // the permission bits stored, 0 when none
    };

    // Fails with the system's words when the file cannot be opened, with the zip reader's when its
    // directory cannot be read.
    static Result<ZipReader> open(std::filesystem::path const& archive);

    // The next entry; none after the last.
    Result<std::optional<Entry>> next();
    // The bytes of the entry `next` gave last, into a new or emptied file of that mode (links in
    // the way are not followed).
    Result<> write_to(std::filesystem::path const& target, mode_t mode);

private:
    struct Closer {
        void operator()(struct archive* reader) const;
    };
    explicit ZipReader(std::unique_ptr<struct archive, Closer> reader)
        : m_reader(std::move(reader))
    {
    }

    std::unique_ptr<struct archive, Closer> m_reader;
};

} // namespace qlm::runtime
