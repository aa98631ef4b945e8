/*
 * Reads one named text entry out of a zip package on disk. read_zip_part opens the file, hands its
 * descriptor to libzip and unpacks the entry chunk by chunk into one string, which comes back only
 * when the size bound, the CRC-32 and the UTF-8 check all hold. The owning handles close entry and
 * archive on each return. open_package also loads libzip, so it has to run before read_entry.
 */
#include "core/documents/documents.hpp"
#include "core/documents/zip_archive.hpp"

#include "core/base/text.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

namespace qlm::documents {

namespace detail {

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

} // namespace

std::string zip_reason(int code)
{
    zip_error_t error;
    detail::zip().zip_error_init_with_code(&error, code);
    std::string reason = detail::zip().zip_error_strerror(&error);
    // The text belongs to the error object, so it is copied into a string before this frees it.
    detail::zip().zip_error_fini(&error);
    return reason;
}

std::string zip_reason(zip_t* archive)
{
    return detail::zip().zip_error_strerror(detail::zip().zip_get_error(archive));
}

Result<Archive> open_package(std::filesystem::path const& path)
{
    QLM_TRY(load_zip());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(Error::from_errno(errno, path.string()));
    int code = 0;
    // On success the archive owns the descriptor.
    zip_t* archive = detail::zip().zip_fdopen(fd, ZIP_RDONLY, &code);
    // The descriptor stays ours when libzip refuses it, so it is closed here.
    if (!archive) {
        ::close(fd);
        return fail(not_a_document_error(path, zip_reason(code)));
    }
    return Archive(archive);
}

Result<std::string> read_entry(zip_t* archive, std::filesystem::path const& path, std::string_view part)
{
    std::string name(part);
    zip_int64_t index = detail::zip().zip_name_locate(archive, name.c_str(), ZIP_FL_ENC_RAW);
    zip_stat_t stat;
    detail::zip().zip_stat_init(&stat);
    if (index < 0 || detail::zip().zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0)
        return fail(missing_part_error(path, part));
    // Refused by the declared size before memory is taken for it.
    if ((stat.valid & ZIP_STAT_SIZE) && stat.size > PART_SIZE_LIMIT)
        return fail(part_too_large_error(path, part));
    Entry entry(detail::zip().zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!entry)
        return fail(missing_part_error(path, part));

    // Read straight into the text, with room to notice a part that unpacks to more than it said.
    std::uint64_t declared = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    // The spare chunk lets a truthful part finish without growing: 1000 declared bytes get 66536,
    // one read fills 1000 and the next answers 0.
    std::string bytes(static_cast<std::size_t>(declared) + READ_CHUNK, '\0');
    std::size_t filled = 0;
    uLong crc = crc32(0, nullptr, 0);
    for (;;) {
        // A read into no room would answer 0 and pass for the end, so a full buffer grows first.
        // At the largest size a full buffer is already over the limit and was refused below.
        if (filled == bytes.size())
            bytes.resize(std::min(bytes.size() * 2, static_cast<std::size_t>(PART_SIZE_LIMIT) + READ_CHUNK));
        zip_int64_t got = detail::zip().zip_fread(entry.get(), bytes.data() + filled, bytes.size() - filled);
        if (got == 0)
            break;
        if (got < 0) {
            auto* error = detail::zip().zip_file_get_error(entry.get());
            if (detail::zip().zip_error_code_zip(error) == ZIP_ER_CRC)
                return fail("Invalid checksum", ErrorKind::Parse);
            return fail(Error(detail::zip().zip_error_strerror(error), ErrorKind::Io));
        }
        crc = crc32(crc, reinterpret_cast<Bytef const*>(bytes.data() + filled), static_cast<uInt>(got));
        filled += static_cast<std::size_t>(got);
        if (filled > PART_SIZE_LIMIT)
            return fail(part_too_large_error(path, part));
    }
    bytes.resize(filled);
    // The library checks too, but only when it has read the declared size to the end.
    if ((stat.valid & ZIP_STAT_CRC) && crc != stat.crc)
        return fail("Invalid checksum", ErrorKind::Parse);
    if (!text::is_valid_utf8(bytes))
        return fail("stream did not contain valid UTF-8", ErrorKind::Parse);
    return bytes;
}

} // namespace detail

Result<std::string> read_zip_part(std::filesystem::path const& path, std::string_view part)
{
    auto archive = QLM_TRY(detail::open_package(path));
    return detail::read_entry(archive.get(), path, part);
}

} // namespace qlm::documents
