/*
 * Runs the desktop tools: mouse, keyboard, window and screenshot operations of the computer
 * module. Each call is packed into one closure that holds its arguments, run on the blocking pool
 * and awaited, and its text becomes the Output. A screenshot is also written to a new file in a
 * folder private to this process, and the answer names that file along with the image and screen
 * sizes.
 */
#include "core/builtins/detail.hpp"

#include "core/attachments/attachments.hpp"
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/computer/computer.hpp"
#include "core/threads/blocking.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

namespace qlm::builtins {

// The turn hands the screen image to models as it is: it must already have their size.
static_assert(computer::IMAGE_SIDE == attachments::PICTURE_SIDE);

namespace {

// The screenshots of this process go into one folder of the system's temporary folder that only
// this user can enter, made on first use.
Result<std::filesystem::path> screen_folder()
{
    // Held during the whole first use, so two screenshots taken at once can't each make a folder.
    static std::mutex mutex;
    static std::optional<std::filesystem::path> made;
    std::lock_guard lock(mutex);
    // Set only after mkdtemp succeeded, so a failed attempt is tried again by the next screenshot.
    if (made)
        return *made;
    std::error_code code;
    auto temporary = std::filesystem::temp_directory_path(code);
    if (code)
        return failf(ErrorKind::Io, "the temporary folder could not be found: {}", code.message());
    // mkdtemp writes the final name over the six X in place, which is why this is a string of its
    // own that can be changed. The folder it makes has mode 0700.
    std::string pattern = (temporary / "qlm-screen-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return failf(ErrorKind::Io, "{}: {}", pattern, std::strerror(errno));
    made = pattern;
    return *made;
}

// Writes the image under a name made of the UTC second and four random bytes as eight hex digits,
// so shots within one second get different names. Should a name exist all the same, O_EXCL makes
// the open fail rather than overwrite the file.
Result<std::filesystem::path> save_screenshot(std::string const& jpeg)
{
    auto folder = QLM_TRY(screen_folder());
    auto const now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto path = folder
        / fmt::format(
            "qlm-screen-{:%Y%m%d-%H%M%S}-{}.jpg", now, encoding::hex_encode(crypto::random_bytes(4)));
    // A new file of this user's only; a name someone placed there already is not followed.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return failf(ErrorKind::Io, "{}: {}", path.string(), std::strerror(errno));
    // write may take fewer bytes than it was given, so the loop goes on from what is already
    // written. For example, 100000 bytes of which 65536 are taken leave 34464 for the next round.
    std::size_t written = 0;
    while (written < jpeg.size()) {
        auto const count = ::write(fd, jpeg.data() + written, jpeg.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // Read before close, which may change errno.
            auto const reason = std::strerror(errno);
            ::close(fd);
            return failf(ErrorKind::Io, "{}: {}", path.string(), reason);
        }
        written += std::size_t(count);
    }
    // Some file systems report a failed write only on close, so the path is returned only after
    // close succeeded.
    if (::close(fd) != 0)
        return failf(ErrorKind::Io, "{}: {}", path.string(), std::strerror(errno));
    return path;
}

// The image may be smaller than the screen, so both sizes are given: the reader needs them to turn
// a place in the picture into a place on the screen.
Result<std::string> screenshot_answer()
{
    auto shot = QLM_TRY(computer::screenshot());
    auto path = QLM_TRY(save_screenshot(shot.jpeg));
    return fmt::format("screenshot saved: {} ({}x{} image of a {}x{} screen)", path.string(), shot.width,
        shot.height, shot.screen_width, shot.screen_height);
}

// A JSON integer of either sign counts; anything else is 3. Its low 32 bits are passed.
std::int32_t scroll_amount(json::Value const& input)
{
    auto const& value = input["amount"];
    std::int64_t amount = 3;
    // An unsigned value above 2^63 - 1 fits neither branch and keeps the 3, as do fractions,
    // strings and a missing key.
    if (value.is_i64())
        amount = value.i64();
    else if (value.is_u64() && value.u64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        amount = std::int64_t(value.u64());
    // Going through unsigned makes the narrowing plain modulo 2^32: 4294967298, which is 2^32 + 2,
    // becomes 2, while -1 stays -1.
    return std::int32_t(std::uint32_t(std::uint64_t(amount)));
}

} // namespace

namespace detail {

Result<Output> run_desktop_tool(DesktopTool tool, json::Value const& input)
{
    // Filled by exactly one case below. The closures hold their arguments by value, so the job on
    // the pool doesn't read the JSON input.
    std::function<Result<std::string>()> operation;
    switch (tool) {
    case DesktopTool::screenshot: operation = screenshot_answer; break;
    case DesktopTool::click:
        operation
            = [x = arg_number(input, "x"), y = arg_number(input, "y"), button = arg_text(input, "button"),
                  twice = arg_bool(input, "double", false)] { return computer::click(x, y, button, twice); };
        break;
    case DesktopTool::move_mouse:
        operation
            = [x = arg_number(input, "x"), y = arg_number(input, "y")] { return computer::move_mouse(x, y); };
        break;
    case DesktopTool::drag:
        operation = [from_x = arg_number(input, "from_x"), from_y = arg_number(input, "from_y"),
                        to_x = arg_number(input, "to_x"), to_y = arg_number(input, "to_y")] {
            return computer::drag(from_x, from_y, to_x, to_y);
        };
        break;
    case DesktopTool::scroll:
        operation = [x = arg_number(input, "x"), y = arg_number(input, "y"),
                        direction = arg_text(input, "direction"),
                        amount = scroll_amount(input)] { return computer::scroll(x, y, direction, amount); };
        break;
    case DesktopTool::type_text:
        operation = [text = arg_text(input, "text")] { return computer::type_text(text); };
        break;
    case DesktopTool::key:
        operation = [keys = arg_text(input, "keys")] { return computer::key(keys); };
        break;
    case DesktopTool::list_windows: operation = computer::list_windows; break;
    case DesktopTool::focus_window:
        operation = [title = arg_text(input, "title")] { return computer::focus_window(title); };
        break;
    }
    // The wait ends with one result: a failure of the job itself and an error of the operation
    // both arrive as the error of `text`.
    auto text = spawn_blocking(std::move(operation)).join_flat();
    if (!text)
        return fail(std::move(text).error());
    return Output {std::move(*text), std::nullopt};
}

} // namespace detail

} // namespace qlm::builtins
