/*
 * Looks through the tree's sources for words that open or write files directly, and holds them
 * against an allow-list of files and words. The list is parsed first, and the resulting vector
 * then goes into the check by mutable reference. While sources are scanned, each allowance that
 * lets a word pass records it. Those records are read after the last source, so an allowance that
 * nothing used becomes a finding too.
 */
#include "tests/layering/layering.hpp"

#include "tests/layering/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace qlm::layering {

namespace {

namespace stdfs = std::filesystem;
using detail::read_text;
using detail::trimmed;
using detail::words_of;

// The door itself: the locked writes and the plain one are made of these.
constexpr std::string_view DOOR = "core/fs/";

// The whole word has to match: "ofstream" does, "my_ofstream" does not. Both the scan and the
// list's parser ask here, so an allowance cannot name a word the scan would not look for.
bool is_raw_write(std::string_view word)
{
    auto const& words = raw_write_words();
    return std::ranges::find(words, word) != words.end();
}

} // namespace

std::vector<std::string> const& raw_write_words()
{
    static std::vector<std::string> const words = {
        // The plain atomic write and File's openings for writing, of core/fs.
        "write_unshared_file",
        "open_append",
        "open_existing_append",
        "open_truncated",
        // Streams and C files that write.
        "ofstream",
        "fstream",
        "basic_ofstream",
        "basic_fstream",
        "fopen",
        "freopen",
        "fdopen",
        // open(2) and its kin, for writing.
        "O_WRONLY",
        "O_RDWR",
        "O_CREAT",
        "O_TRUNC",
        "O_APPEND",
        "creat",
        "mkstemp",
        "mkostemp",
        "tmpfile",
        // Copies and cuts of a file's bytes (core/fs's copy among them).
        "copy_regular_file",
        "copy_file",
        "copy_file_range",
        "ftruncate",
    };
    return words;
}

Result<std::vector<WriteAllowance>> parse_write_allowances(std::string_view text)
{
    std::vector<WriteAllowance> allowed;
    int number = 0;
    std::size_t start = 0;
    // At the last line end is text.size(), so start becomes size + 1 and the loop ends. Text that
    // closes with a newline gives one more, empty line, which is skipped.
    while (start <= text.size()) {
        auto const end = std::min(text.find('\n', start), text.size());
        auto const line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        // Without a '#', hash is npos and substr takes the whole line. Blank lines and lines with
        // just a comment yield no words and need no reason.
        auto const hash = line.find('#');
        auto words = words_of(line.substr(0, hash));
        if (words.empty())
            continue;
        // The npos test has to come first: hash + 1 would wrap to 0 and the whole line would count
        // as the reason.
        if (hash == std::string_view::npos || trimmed(line.substr(hash + 1)).empty())
            return failf(
                ErrorKind::Parse, "writes' allow-list line {}: no reason after '#': {}", number, line);
        if (words.size() < 2)
            return failf(
                ErrorKind::Parse, "writes' allow-list line {}: not \"<file> <word>...\": {}", number, line);
        WriteAllowance allowance {.file = words.front(), .words = {}, .line = number, .used = {}};
        for (auto it = words.begin() + 1; it != words.end(); ++it) {
            if (!is_raw_write(*it))
                return failf(ErrorKind::Parse, "writes' allow-list line {}: {} is no raw write", number, *it);
            allowance.words.push_back(*it);
        }
        allowed.push_back(std::move(allowance));
    }
    return allowed;
}

std::vector<std::string> check_writes_in(
    std::string const& file, std::string_view text, std::vector<WriteAllowance>& allowed)
{
    std::vector<std::string> findings;
    if (file.starts_with(DOOR))
        return findings;
    for (auto const& word : scan_source(text).words) {
        if (!is_raw_write(word.text))
            continue;
        bool let_pass = false;
        // No break after a match: when two entries allow the same word in the same file, both are
        // marked used and neither is reported as idle.
        for (auto& allowance : allowed) {
            if (allowance.file == file
                && std::ranges::find(allowance.words, word.text) != allowance.words.end()) {
                allowance.used.insert(word.text);
                let_pass = true;
            }
        }
        if (!let_pass)
            findings.push_back(fmt::format("{}:{}: {} writes a file without its path's lock; a kept file is "
                                           "written by fs::replace_file, "
                                           "fs::append_file or fs::update_file",
                file, word.line, word.text));
    }
    return findings;
}

Result<std::vector<std::string>> check_writes(stdfs::path const& root, std::vector<WriteAllowance>& allowed)
{
    std::vector<std::string> findings;
    for (auto const& source : QLM_TRY(source_files(root))) {
        auto const text = QLM_TRY(read_text(root / source));
        std::ranges::move(check_writes_in(source, text, allowed), std::back_inserter(findings));
    }
    // Use is counted per word: if an entry allows ofstream and fopen and the file holds just
    // fopen, ofstream alone is reported. An entry for a file under core/fs/ is reported too, as
    // such files are left before any marking.
    for (auto const& allowance : allowed)
        for (auto const& word : allowance.words)
            if (!allowance.used.contains(word))
                findings.push_back(
                    fmt::format("writes' allow-list line {} ({} {}) lets nothing pass now: delete the word",
                        allowance.line, allowance.file, word));
    return findings;
}

} // namespace qlm::layering
