/*
 * Keeps one POSIX descriptor under single ownership: opening hands it to a File, a move passes it
 * on and leaves -1 behind, and the destructor closes what is still held.
 */
#include "core/base/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qlm::fs {

Result<File> File::open_append(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(Error::from_errno(errno, fmt::format("opening {}", path.string())));
    return File(fd);
}

File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

File::~File()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<> File::write_all(std::string_view bytes) const
{
    // write may take fewer bytes than offered: with 10 offered and 4 taken, the loop goes on with
    // the last 6.
    while (!bytes.empty()) {
        ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error::from_errno(errno, "writing"));
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

} // namespace qlm::fs
