#pragma once

#include "core/process/process.hpp"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

// Archives made by tests: zips through libarchive, so that an entry can be anything a zip may hold
// (links, climbing paths, odd modes), and every tar form through the system's tar.
namespace qlm::test_support {

struct ZipEntry {
    enum class Kind { File, Folder, Link };
    std::string path;
    std::string data {}; // a file's bytes, a link's target
    mode_t mode = 0644;
    Kind kind = Kind::File;
};

inline void write_zip(std::filesystem::path const& zip, std::vector<ZipEntry> const& entries)
{
    struct archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    ASSERT_EQ(archive_write_open_filename(writer, zip.c_str()), ARCHIVE_OK);
    for (auto const& item : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        switch (item.kind) {
        case ZipEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
            break;
        case ZipEntry::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case ZipEntry::Kind::Link:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.data.c_str());
            break;
        }
        archive_entry_set_perm(entry, item.mode);
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
        if (item.kind == ZipEntry::Kind::File && !item.data.empty()) {
            EXPECT_EQ(archive_write_data(writer, item.data.data(), item.data.size()),
                static_cast<la_ssize_t>(item.data.size()));
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

// The system's tar packs what is inside `folder` (its entries at the top) into `archive`, with the
// compression that `create_flags` choose ("-czf", "-cJf", "-cjf", "--zstd -cf", "-cf").
inline void write_tar(std::filesystem::path const& archive, std::filesystem::path const& folder,
    std::vector<std::string> create_flags = {"-czf"})
{
    ProcessOptions options;
    options.program = "tar";
    options.args = std::move(create_flags);
    options.args.insert(options.args.end(), {archive.string(), "-C", folder.string()});
    // The entries by their own names, as publishers' archives hold them ("." only for an empty one).
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    if (names.empty())
        names.push_back(".");
    options.args.insert(options.args.end(), names.begin(), names.end());
    auto ran = Process::run(std::move(options), {.time_limit = std::chrono::minutes(2)});
    ASSERT_TRUE(ran) << ran.error().full_text();
    ASSERT_TRUE(ran->status.success()) << ran->stderr_bytes;
}

} // namespace qlm::test_support
