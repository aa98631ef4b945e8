/*
 * Checks that each source's calls that create a file, folder or link are as many as a written list
 * lets pass. The list is parsed first; the check then scans each source into words, picks out
 * those that make a name, counts them per call and compares each count with the list's entry for
 * that file and call. Entries are marked as they are matched, so the pass that reports the
 * unmarked ones has to follow the walk over the whole tree.
 */
#include "tests/layering/made_names.hpp"

#include "tests/layering/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>
#include <utility>

namespace qlm::layering {

namespace {

// Calls of the C library and the system, plain, from the global namespace or from std.
constexpr std::string_view SYSTEM_CALLS[] = {"rename", "renameat", "renameat2", "link", "linkat", "symlink",
    "symlinkat", "mkdir", "mkdirat", "mkfifo", "mkfifoat", "mknod", "mknodat", "mkstemp", "mkostemp",
    "mkstemps", "mkdtemp", "creat", "fopen", "freopen", "tmpfile"};

// std::filesystem's makers, however they are reached.
constexpr std::string_view FILESYSTEM_CALLS[] = {"create_directory", "create_directories", "create_symlink",
    "create_directory_symlink", "create_hard_link", "copy_file", "copy_symlink"};

// Words that make a name wherever they stand: the flags that create, and the output streams.
constexpr std::string_view CREATING_WORDS[] = {"O_CREAT", "O_TMPFILE", "ofstream", "fstream",
    "basic_ofstream", "basic_fstream", "ZIP_CREATE", "SQLITE_OPEN_CREATE", "archive_write_disk_new"};

template <std::size_t N>
bool among(std::string_view const (&names)[N], std::string_view word)
{
    return std::ranges::find(names, word) != std::end(names);
}

bool is_filesystem(std::string_view qualifier)
{
    return qualifier == "filesystem" || qualifier == "stdfs";
}

bool makes_a_name(Word const& word)
{
    // Tested before the filter below, since these words need no parenthesis after them: in
    // `std::ofstream out(p)` the word ofstream is not called.
    if (among(CREATING_WORDS, word.text))
        return true;
    if (word.member || word.declared || !word.called)
        return false;
    if (among(FILESYSTEM_CALLS, word.text))
        return true;
    // std::copy is an algorithm; only std::filesystem's copies files.
    if (word.text == "copy")
        return is_filesystem(word.qualifier);
    // A bare rename(a, b) and ::rename(a, b) both have an empty qualifier; a call through another
    // namespace, such as x::rename(a, b), is left out.
    return among(SYSTEM_CALLS, word.text)
        && (word.qualifier.empty() || word.qualifier == "std" || is_filesystem(word.qualifier));
}

} // namespace

std::vector<NameMaking> name_making(std::vector<Word> const& words)
{
    std::vector<NameMaking> found;
    for (auto const& word : words)
        if (makes_a_name(word))
            found.push_back({word.text, word.line});
    return found;
}

Result<std::vector<MakingAllowance>> parse_making_allowances(std::string_view text)
{
    std::vector<MakingAllowance> allowed;
    int number = 0;
    while (!text.empty()) {
        ++number;
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        auto const hash = line.find('#');
        auto const reason
            = hash == std::string_view::npos ? std::string_view {} : detail::trimmed(line.substr(hash + 1));
        auto const body = detail::trimmed(line.substr(0, hash));
        if (body.empty())
            continue;
        std::istringstream in {std::string(body)};
        MakingAllowance allowance {.file = {}, .call = {}, .count = 0, .line = number, .used = false};
        std::string count;
        std::string extra;
        in >> allowance.file >> allowance.call >> count >> extra;
        // The count is read as text so that the whole of it must be a number: "2x" stops before
        // the end, "two" gives an error, and a missing count is an empty range, which is an error
        // as well.
        auto const [rest, problem]
            = std::from_chars(count.data(), count.data() + count.size(), allowance.count);
        if (allowance.call.empty() || problem != std::errc {} || rest != count.data() + count.size()
            || allowance.count < 1 || !extra.empty())
            return failf(
                ErrorKind::Parse, "line {}: not \"<file> <call> <count>  # reason\": {}", number, body);
        if (reason.empty())
            return failf(ErrorKind::Parse, "line {}: no reason after '#': {}", number, body);
        allowed.push_back(std::move(allowance));
    }
    return allowed;
}

Result<std::vector<std::string>> check_name_making(
    std::filesystem::path const& root, std::vector<MakingAllowance>& allowed)
{
    std::vector<std::string> findings;
    for (auto const& source : QLM_TRY(source_files(root))) {
        auto const text = QLM_TRY(detail::read_text(root / source));
        std::map<std::string, std::vector<int>> lines_of;
        // The strings in the returned vector are copies, so the scan's result may be gone while
        // the loop runs.
        for (auto const& made : name_making(scan_source(text).words))
            lines_of[made.call].push_back(made.line);
        for (auto const& [call, lines] : lines_of) {
            auto const allowance = std::ranges::find_if(
                allowed, [&](auto const& a) { return a.file == source && a.call == call; });
            // A call is in the map only with at least one line, so without an entry, when let is
            // 0, it is reported.
            int const let = allowance == allowed.end() ? 0 : allowance->count;
            if (allowance != allowed.end())
                allowance->used = true;
            // Too few is a finding as well as too many: two calls against a count of 3 are
            // reported. Such an entry is already marked used, so it is not reported a second time
            // below.
            if (std::cmp_equal(lines.size(), let))
                continue;
            findings.push_back(fmt::format(
                "{}: {} makes a name past fs {} times (lines {}) where made_names.txt lets {} pass: make it "
                "through fs (write_unshared_file, create_folders, File::open_truncated, move_entry, "
                "move_entry_new, copy_regular_file), which checks a new name, or, for a name of the node's "
                "own or one on disk already, write the count and why",
                source, call, lines.size(), fmt::join(lines, ", "), let));
        }
    }
    // Also catches a second entry for the same file and call, since the search above marks just
    // the first.
    for (auto const& allowance : allowed)
        if (!allowance.used)
            findings.push_back(fmt::format("made_names.txt line {} ({} {}) lets nothing pass now: delete it",
                allowance.line, allowance.file, allowance.call));
    return findings;
}

} // namespace qlm::layering
