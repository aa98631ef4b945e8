#pragma once

#include "core/base/result.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The layering rules of the tree, read from its sources and CMakeLists.txt files without a build:
// a file declares only its folder's namespace, a module includes only itself and its DEPS, modules
// never include each other in a cycle, core includes neither server/ nor desktop/, and
// core/README.md has one row for each module of core that says what its DEPS say.
namespace qlm::layering {

// A word of the code (not of a comment, a literal or a preprocessor line) and where it stands.
struct Word {
    std::string text;
    int line = 0;
    // The word before "::" in front of it ("stdfs" in stdfs::rename), empty when it has none.
    std::string qualifier;
    // After "." or "->": a member of something.
    bool member = false;
    // Followed by "(".
    bool called = false;
    // After another word that is not a keyword before an expression (return, else, case, throw,
    // do, co_return, co_await, co_yield): a name being declared, as in `Link link(display);`.
    bool declared = false;
};

// What one source file declares and includes.
struct SourceFacts {
    // Every namespace opened with a body, by its full name ("qlm::store::sqlite").
    std::vector<std::string> namespaces;
    // The quoted includes, as written.
    std::vector<std::string> includes;
    // The words of its code, in order.
    std::vector<Word> words;
};

// Comments, string and character literals and macro bodies are passed over, so nothing in them
// counts as a declaration.
SourceFacts scan_source(std::string_view text);

// A module of the tree: a folder whose CMakeLists.txt calls qlm_module(name DEPS ...).
struct Module {
    std::string name;
    std::string folder;
    std::vector<std::string> deps;
};

// The qlm_module call of a CMakeLists.txt, if it has one.
std::optional<Module> read_module(std::string_view cmake, std::string folder);

// A row of core/README.md's tables of the modules, those whose head is "| Module | Holds | Uses |":
// the name in backquotes that the first cell begins with (empty when it has none), and the
// comma-separated names of the last cell ("—" for none).
struct ModuleRow {
    std::string module;
    std::vector<std::string> uses;
    int line = 0;
};

std::vector<ModuleRow> read_module_rows(std::string_view markdown);

// One line of the allow-list:
//   namespace <file or folder> <namespace>   the file, or every file under the folder, may declare it
//   include <module> <module>                 the first may include the second outside its DEPS
//   cycle <module> <module>...                these modules may include each other in a cycle
struct Allowance {
    enum class Kind { Namespace, Include, Cycle };
    Kind kind;
    // In the line's order; a cycle's modules sorted.
    std::vector<std::string> words;
    int line = 0;
    bool used = false;
};

// Text after '#' is a comment; a line that is not one of the three forms is an error naming it.
Result<std::vector<Allowance>> parse_allowances(std::string_view text);

// Every broken rule that no allowance lets pass, one sentence each in a stable order, and every
// allowance that lets nothing pass any more, so that the allow-list only ever shrinks.
Result<std::vector<std::string>> check_tree(
    std::filesystem::path const& root, std::vector<Allowance>& allowed);

// The checked sources of the tree (under core/, server/ and desktop/), relative paths with forward
// slashes, sorted.
Result<std::vector<std::string>> source_files(std::filesystem::path const& root);

// Writes of kept files. A file under an account folder that two paths can change is written only
// through the locked writes of core/fs (replace_file, append_file, update_file), which take the
// path's lock themselves. Everything else that writes a file (the plain atomic write, File's
// openings for writing, write streams, open flags that write, copies) is a raw write; outside core/fs
// a raw write stands only in a file whose line of the writes' allow-list names it, with the reason
// its files are written by nothing else.

// The words that make a raw write.
std::vector<std::string> const& raw_write_words();

// One line of the writes' allow-list:  <file> <word> [<word>...]  # why
struct WriteAllowance {
    std::string file;
    std::vector<std::string> words;
    int line = 0;
    // The words of the line that let a write pass.
    std::set<std::string> used;
};

// Text after '#' is the reason, which every line must give; a word that is no raw write, or a line
// without a reason, is an error naming the line.
Result<std::vector<WriteAllowance>> parse_write_allowances(std::string_view text);

// The raw writes of one source that no allowance lets pass, as "{file}:{line}: {word} ...".
std::vector<std::string> check_writes_in(
    std::string const& file, std::string_view text, std::vector<WriteAllowance>& allowed);

// check_writes_in over every checked source outside core/fs, then every word of an allowance that
// lets nothing pass any more.
Result<std::vector<std::string>> check_writes(
    std::filesystem::path const& root, std::vector<WriteAllowance>& allowed);

} // namespace qlm::layering
