#include "core/documents/documents.hpp"

#include "core/base/text.hpp"
#include "core/process/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qlm::documents {

namespace {

// The text of a PDF is cut by every caller; more than this is never needed.
constexpr std::size_t PDF_OUTPUT_LIMIT = 64 * 1024 * 1024;
constexpr std::size_t REASON_LIMIT = 4096;

struct Helper {
    std::filesystem::path program;
    std::chrono::milliseconds time_limit = PDF_TIME_LIMIT;
};

std::mutex helper_lock;

Helper& helper_setting()
{
    static Helper helper;
    return helper;
}

Helper current_helper()
{
    std::lock_guard lock(helper_lock);
    auto helper = helper_setting();
    if (helper.program.empty()) {
        // Beside the running program.
        std::error_code code;
        auto self = std::filesystem::read_symlink("/proc/self/exe", code);
        helper.program = (code ? std::filesystem::path() : self.parent_path()) / PDF_HELPER_NAME;
    }
    return helper;
}

} // namespace

void set_pdf_helper(std::filesystem::path program, std::chrono::milliseconds time_limit)
{
    std::lock_guard lock(helper_lock);
    helper_setting() = Helper {std::move(program), time_limit};
}

Result<std::string> pdf_text(std::filesystem::path const& path)
{
    // The system's own error for a file that cannot be read, before the helper is asked.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(Error::from_errno(errno, path.string()));
    ::close(fd);

    auto helper = current_helper();
    ProcessOptions options;
    options.program = helper.program.string();
    options.args = {path.string()};
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    auto ran = Process::run(std::move(options), RunLimits {helper.time_limit, PDF_OUTPUT_LIMIT});
    // A crash, a hang or a helper that cannot start: the library failed abruptly.
    if (!ran || !ran->status.code)
        return fail(pdf_unreadable_error(path));
    if (*ran->status.code == 1) {
        auto reason = text::to_valid_utf8(ran->stderr_bytes.substr(0, REASON_LIMIT));
        return fail(pdf_read_error(path, text::trim(reason)));
    }
    if (*ran->status.code != 0)
        return fail(pdf_unreadable_error(path));
    auto text = text::to_valid_utf8(ran->stdout_bytes);
    auto trimmed = text::trim(text);
    if (trimmed.empty())
        return std::string(NO_PDF_TEXT);
    return std::string(trimmed);
}

} // namespace qlm::documents
