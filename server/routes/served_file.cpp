/*
 * Answers 200 with a reader that fetches the file one piece per call, at most 1 MiB each, until an
 * empty optional marks the end; a failed read comes back as an error.
 */
#include "server/routes/served_file.hpp"

#include "core/base/result.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace qlm::api {

namespace {

constexpr std::size_t PIECE_BYTES = 1 << 20;

struct OpenFile {
    int fd = -1;
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::optional<server::http::Response> streamed_file_response(
    std::string_view content_type, std::filesystem::path const& path)
{
    // Copies of the reader share this one descriptor and its read position; the file closes when
    // the last copy goes, even if it was not read to the end.
    auto file = std::make_shared<OpenFile>();
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file->fd < 0)
        return std::nullopt;
    qlm::http::Headers headers;
    add_served_file_headers(headers, content_type);
    return server::http::Response::streamed(
        200, std::move(headers), [file](std::stop_token const&) -> Result<std::optional<std::string>> {
            std::string piece(PIECE_BYTES, '\0');
            while (true) {
                auto const n = ::read(file->fd, piece.data(), piece.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return std::unexpected(Error::from_errno(errno, "reading a chat file"));
                if (n == 0)
                    return std::optional<std::string>();
                // A read may bring less than asked, so the zero-filled rest of the buffer is cut
                // off before sending.
                piece.resize(static_cast<std::size_t>(n));
                return std::optional<std::string>(std::move(piece));
            }
        });
}

} // namespace qlm::api
