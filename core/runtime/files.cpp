/*
 * Computes a file's SHA-256 piece by piece and words the errors for failed writes, dropped
 * connections and programs that do not start, each carrying the full text of its cause.
 */
#include "core/runtime/runtime.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace qlm::runtime {

Result<std::string> file_sha256(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(Error::from_errno(errno, "could not read " + path.string()));
    crypto::Sha256 hash;
    // Reading 1 MiB at a time keeps memory use the same for any file size.
    std::vector<std::uint8_t> buffer(1 << 20);
    while (true) {
        auto got = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any byte arrived, so trying again neither skips nor
        // repeats data.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Built before the close, which may change errno.
            auto error = Error::from_errno(errno, "could not read " + path.string());
            ::close(fd);
            return fail(std::move(error));
        }
        if (got == 0)
            break;
        // A read may return less than the buffer holds; the bytes past got are left from an
        // earlier round and must stay out.
        hash.update(std::span<std::uint8_t const>(buffer.data(), static_cast<std::size_t>(got)));
    }
    ::close(fd);
    return encoding::hex_encode(hash.finish());
}

Error write_error(std::filesystem::path const& path, Error const& cause)
{
    return Error::format(ErrorKind::Io, "could not write {} ({})", path.string(), cause.full_text());
}

Error connection_dropped_error(Error const& cause)
{
    return Error::format(ErrorKind::Network, "the connection dropped ({})", cause.full_text());
}

Error disk_write_error(Error const& cause)
{
    return Error::format(ErrorKind::Io, "could not write to the disk ({})", cause.full_text());
}

Error start_error(std::string_view program, Error const& cause)
{
    return Error::format(ErrorKind::Other, "could not start {}: {}", program, cause.full_text());
}

} // namespace qlm::runtime
