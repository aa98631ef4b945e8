/*
 * Compares the sources under the checked folders with the module map: namespaces against folders,
 * includes against DEPS, include cycles, and the README rows against DEPS. check_tree reads the
 * tree into a Tree and hands it to a Checker, which scans the sources one by one and collects
 * sentences in m_findings. Scanning the includes also builds the module graph that the cycle
 * search needs, so the search comes after it. Allowances are shared with the caller by reference:
 * a check that is let pass marks its line as used, and the lines left unmarked at the end become
 * findings too.
 */
#include "tests/layering/layering.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace qlm::layering {

namespace {

namespace stdfs = std::filesystem;

// The folders whose sources are checked; tests and tools may use anything.
constexpr std::string_view CHECKED[] = {"core", "server", "desktop"};

// The map of core's modules, each row with the modules it uses.
constexpr std::string_view README = "core/README.md";

// Yields one more part than there are separators and keeps the empty ones: "a//b" gives "a", "",
// "b", and an empty text gives one empty part. Callers rely on that when they take front() without
// a check. The separator must not be empty, or the loop would never advance.
std::vector<std::string> split(std::string_view text, std::string_view separator)
{
    std::vector<std::string> parts;
    while (true) {
        auto at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + separator.size());
    }
}

// The cells of a table line, "| a | b |" as {"a", "b"}.
std::vector<std::string> cells_of(std::string_view line)
{
    // The line must begin with a bar once trimmed, because the first character is dropped unseen;
    // read_module_rows tests that before it calls. The closing bar is optional.
    line = trimmed(line);
    line.remove_prefix(1);
    if (line.ends_with('|'))
        line.remove_suffix(1);
    auto cells = split(line, "|");
    for (auto& cell : cells)
        cell = std::string(trimmed(cell));
    return cells;
}

// True for the rule under a table's header, such as "|---|:---:|". An empty cell makes it false,
// so a row with a blank cell is still read as a row.
bool is_separator(std::vector<std::string> const& cells)
{
    return std::ranges::all_of(cells, [](std::string const& cell) {
        return !cell.empty() && cell.find_first_not_of("-: ") == std::string::npos;
    });
}

std::vector<std::string> words_of(std::string_view line)
{
    std::vector<std::string> words;
    std::istringstream in {std::string(line)};
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The character after the folder must be a slash, so "core/tools/x" is not under "core/tool". A
// path equal to the folder counts as under it, which lets an allowance name a single file as well
// as a folder.
bool is_under(std::string_view path, std::string_view folder)
{
    return path == folder
        || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

Result<std::string> read_text(stdfs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The state of the input stream is tested, not that of the text: copying an empty file sets
    // the fail bit on the output stream alone, so an empty file comes back as an empty string and
    // one that can't be opened as an error.
    if (!in)
        return failf(ErrorKind::Io, "cannot read {}", path.string());
    return text.str();
}

// "core/store/a.cpp" gives "core/store"; a path without a slash gives an empty string.
std::string parent_of(std::string_view path)
{
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view {} : path.substr(0, slash));
}

// The folder's own namespace: its path below core/ (server/ and desktop/ keep theirs).
std::vector<std::string> folder_namespace(std::string_view folder)
{
    auto parts = split(folder, "/");
    if (parts.front() == "core")
        parts.erase(parts.begin());
    return parts;
}

// A namespace fits a folder when one names the start of the other: qlm::store::sqlite in core/store,
// qlm::engine in core/engine/turn.
bool namespace_fits(std::string_view name, std::string_view folder)
{
    // The first piece, qlm, is dropped before comparing. Plain qlm is then left with nothing and
    // never fits, nor does anything fit the folder core itself; both need an allowance.
    auto names = split(name, "::");
    names.erase(names.begin());
    auto folders = folder_namespace(folder);
    if (names.empty() || folders.empty())
        return false;
    // Only the shared length is compared: store::sqlite against store looks at one piece and fits,
    // while store::sqlite against store::files looks at two and does not.
    auto common = std::min(names.size(), folders.size());
    return std::equal(names.begin(), names.begin() + common, folders.begin());
}

struct Tree {
    std::vector<Module> modules;
    // Relative paths with forward slashes, sorted.
    std::vector<std::string> sources;
    // core/README.md, when there is one.
    std::optional<std::string> readme;
};

Result<Tree> read_tree(stdfs::path const& root)
{
    Tree tree;
    for (auto top : CHECKED) {
        std::error_code code;
        // A checked folder that isn't there is passed over, so a tree may hold only some of them.
        if (!stdfs::is_directory(root / top, code))
            continue;
        for (auto it = stdfs::recursive_directory_iterator(root / top, code); !code && it != stdfs::end(it);
             it.increment(code)) {
            if (!it->is_regular_file(code))
                continue;
            auto relative = it->path().lexically_relative(root).generic_string();
            auto extension = it->path().extension();
            if (it->path().filename() == "CMakeLists.txt") {
                auto cmake = QLM_TRY(read_text(it->path()));
                // A CMakeLists.txt without a qlm_module call adds no module; its folder then
                // belongs to the nearest module above it, as owner works it out.
                if (auto module = read_module(cmake, parent_of(relative)))
                    tree.modules.push_back(std::move(*module));
            } else if (extension == ".cpp" || extension == ".hpp" || extension == ".h") {
                tree.sources.push_back(relative);
            }
        }
        // The walk stops both at its end and on an error, and only the code tells the two apart.
        // Without this test a half-read tree would pass as a whole one.
        if (code)
            return fail(Error::from_error_code(code, (root / top).string()));
    }
    // Directory iteration has no fixed order. Sorting keeps the findings in the same order from
    // run to run, and makes the file recorded for an include edge the first by path.
    std::ranges::sort(tree.sources);
    std::ranges::sort(tree.modules, {}, &Module::folder);
    std::error_code code;
    if (stdfs::exists(root / README, code))
        tree.readme = QLM_TRY(read_text(root / README));
    return tree;
}

class Checker {
public:
    // The allowances are kept by reference, so the caller's vector must outlive the checker and
    // carries the used marks afterwards.
    Checker(Tree tree, std::vector<Allowance>& allowed)
        : m_tree(std::move(tree))
        , m_allowed(allowed)
    {
    }

    // Call it once, since it moves the findings out. The search for unused allowances has to stay
    // behind the namespace, include and cycle checks, as each of these can still mark one.
    Result<std::vector<std::string>> run(stdfs::path const& root)
    {
        for (auto const& source : m_tree.sources) {
            auto text = QLM_TRY(read_text(root / source));
            auto facts = scan_source(text);
            check_namespaces(source, facts.namespaces);
            check_includes(source, facts.includes);
        }
        check_cycles();
        check_readme();
        for (auto const& allowance : m_allowed)
            if (!allowance.used)
                m_findings.push_back(fmt::format("allow-list line {} ({}) lets nothing pass now: delete it",
                    allowance.line, fmt::join(allowance.words, " ")));
        return std::move(m_findings);
    }

private:
    // The module that holds a folder; a folder of no module (desktop/) counts as its top folder.
    std::string owner(std::string_view folder) const
    {
        // The longest matching folder wins, so with modules in core/a and core/a/b a file in
        // core/a/b/c belongs to core/a/b.
        Module const* best = nullptr;
        for (auto const& module : m_tree.modules)
            if (is_under(folder, module.folder) && (!best || module.folder.size() > best->folder.size()))
                best = &module;
        return best ? best->name : split(folder, "/").front();
    }

    Module const* module_named(std::string_view name) const
    {
        auto found = std::ranges::find(m_tree.modules, name, &Module::name);
        return found == m_tree.modules.end() ? nullptr : &*found;
    }

    // Goes through the whole list even after a match: where two lines cover the same thing, both
    // are marked and neither is reported as letting nothing pass.
    bool allow(Allowance::Kind kind, std::function<bool(std::vector<std::string> const&)> const& matches)
    {
        bool any = false;
        for (auto& allowance : m_allowed)
            if (allowance.kind == kind && matches(allowance.words))
                any = allowance.used = true;
        return any;
    }

    void check_namespaces(std::string const& source, std::vector<std::string> const& names)
    {
        auto folder = parent_of(source);
        std::set<std::string> seen;
        for (auto const& declared : names) {
            // A detail namespace belongs to the one around it.
            auto name = declared.ends_with("::detail") ? declared.substr(0, declared.size() - 8) : declared;
            // Names outside qlm are ignored. A name enters the set only when it doesn't fit its
            // folder, so one opened several times in a source gives one finding at most.
            if ((name != "qlm" && !name.starts_with("qlm::")) || namespace_fits(name, folder)
                || !seen.insert(name).second)
                continue;
            // An allowance covers the namespaces inside its own, but plain qlm covers only itself.
            auto allowed = allow(Allowance::Kind::Namespace, [&](auto const& words) {
                // With the words "core/store qlm::db", qlm::db and qlm::db::row pass in that
                // folder but qlm::dbx does not, because the prefix is compared with its "::".
                return is_under(source, words[0])
                    && (name == words[1] || (words[1] != "qlm" && name.starts_with(words[1] + "::")));
            });
            if (!allowed)
                m_findings.push_back(fmt::format("{}: declares {}, not the namespace of its folder (qlm::{})",
                    source, name, fmt::join(folder_namespace(folder), "::")));
        }
    }

    void check_includes(std::string const& source, std::vector<std::string> const& includes)
    {
        auto from = owner(parent_of(source));
        auto const* module = module_named(from);
        for (auto const& include : includes) {
            // The first piece of the include path decides whether it is ours; a system or library
            // header doesn't begin with a checked folder and is skipped.
            auto top = split(include, "/").front();
            if (std::ranges::find(CHECKED, top) == std::end(CHECKED))
                continue;
            // This rule has no allowance, and the include leaves no edge in the graph.
            if (is_under(source, "core") && top != "core") {
                m_findings.push_back(fmt::format("{}: core includes \"{}\"", source, include));
                continue;
            }
            auto to = owner(parent_of(include));
            if (to == from)
                continue;
            // Recorded before DEPS and the allowances are looked at, so a permitted include still
            // counts towards a cycle. try_emplace keeps the first source that made the edge.
            m_edges[from].try_emplace(to, source);
            // A source in no module has no DEPS to be held to, so its includes pass here, though
            // their edges remain.
            if (!module || std::ranges::find(module->deps, to) != module->deps.end())
                continue;
            auto allowed = allow(Allowance::Kind::Include,
                [&](auto const& words) { return words[0] == from && words[1] == to; });
            if (!allowed)
                m_findings.push_back(
                    fmt::format("{}: includes \"{}\" of module {}, which is not in the DEPS of {}", source,
                        include, to, from));
        }
    }

    // Tarjan's strongly connected components of the include graph; each of more than one module is
    // a cycle.
    void check_cycles()
    {
        std::map<std::string, int> index, low;
        std::vector<std::string> stack;
        std::set<std::string> on_stack;
        int next = 0;
        std::function<void(std::string const&)> visit = [&](std::string const& node) {
            // index is the order of the first visit, low the smallest index known to be reachable
            // within the stack. For a -> b -> a, a gets 0 and b gets 1; b then finds a on the
            // stack and lowers its low to 0.
            index[node] = low[node] = next++;
            stack.push_back(node);
            on_stack.insert(node);
            for (auto const& [to, file] : m_edges[node]) {
                if (!index.contains(to)) {
                    visit(to);
                    // A node already visited but off the stack belongs to a finished component, so
                    // it must not lower this one.
                    low[node] = std::min(low[node], low[to]);
                } else if (on_stack.contains(to)) {
                    low[node] = std::min(low[node], index[to]);
                }
            }
            // Only the first visited node of a component keeps low equal to its index. The others
            // return and stay on the stack until that node pops them all: in a -> b -> a, b
            // returns here and a takes off both.
            if (low[node] != index[node])
                return;
            std::vector<std::string> component;
            do {
                component.push_back(stack.back());
                on_stack.erase(stack.back());
                stack.pop_back();
            } while (component.back() != node);
            // A module alone is no cycle: check_includes never records an edge from a module to
            // itself.
            if (component.size() > 1)
                report_cycle(std::move(component));
        };
        // The names are copied first because visit adds entries to m_edges when it looks up a
        // module without includes of its own.
        std::vector<std::string> nodes;
        for (auto const& [node, edges] : m_edges)
            nodes.push_back(node);
        for (auto const& node : nodes)
            if (!index.contains(node))
                visit(node);
    }

    void report_cycle(std::vector<std::string> component)
    {
        // Sorted to compare with the words of a cycle allowance, which parse_allowances sorts too,
        // so "cycle b a" matches a and b. The sets must be equal: that line doesn't cover a cycle
        // of a, b and c.
        std::ranges::sort(component);
        if (allow(Allowance::Kind::Cycle, [&](auto const& words) { return words == component; }))
            return;
        // One way round from the first module back to it, each step with a file that makes it.
        std::set<std::string> members(component.begin(), component.end());
        // Breadth-first search from the first module, where came_from holds the step before each
        // one. The start is left out at first, so it gets an entry only when an edge leads back to
        // it, which ends the search. In a strongly connected component such an edge is sure to be
        // found.
        std::map<std::string, std::string> came_from;
        std::vector<std::string> queue {component.front()};
        for (std::size_t i = 0; i < queue.size() && !came_from.contains(component.front()); ++i)
            for (auto const& [to, file] : m_edges[queue[i]])
                if (members.contains(to) && !came_from.contains(to)) {
                    came_from[to] = queue[i];
                    queue.push_back(to);
                }
        std::vector<std::string> steps;
        std::string at = component.front();
        // Walks back from the start to itself, hence the test at the end. For a -> b -> c -> a it
        // collects c -> a, b -> c, a -> b, which the reverse puts in reading order. The way found
        // is a shortest one and may leave out some members; the finding lists them all before it.
        do {
            auto from = came_from[at];
            steps.push_back(fmt::format("{} -> {} ({})", from, at, m_edges[from][at]));
            at = from;
        } while (at != component.front());
        std::ranges::reverse(steps);
        m_findings.push_back(fmt::format("modules include each other in a cycle ({}): {}",
            fmt::join(component, ", "), fmt::join(steps, ", ")));
    }

    // Each module of core has one row, whose uses are its DEPS.
    void check_readme()
    {
        std::vector<Module const*> modules;
        for (auto const& module : m_tree.modules)
            if (is_under(module.folder, "core"))
                modules.push_back(&module);
        // A tree without modules in core needs no README.
        if (modules.empty())
            return;
        if (!m_tree.readme) {
            m_findings.push_back(
                fmt::format("{} is missing, and with it the row of each module of core", README));
            return;
        }
        std::map<std::string, int> rows;
        for (auto const& row : read_module_rows(*m_tree.readme)) {
            auto const* module = module_named(row.module);
            if (row.module.empty()) {
                m_findings.push_back(fmt::format("{} line {}: the row names no module", README, row.line));
                continue;
            }
            if (!module || !is_under(module->folder, "core")) {
                m_findings.push_back(fmt::format(
                    "{} line {}: the row of {} names no module of core", README, row.line, row.module));
                continue;
            }
            // Maps a module to the line of its first row. A later row is reported but not
            // compared, and a first row that differs from its DEPS still counts as a row, so the
            // module isn't also reported as having none.
            if (auto [first, fresh] = rows.try_emplace(row.module, row.line); !fresh) {
                m_findings.push_back(fmt::format("{} line {}: module {} has a row already (line {})", README,
                    row.line, row.module, first->second));
                continue;
            }
            // Sets give set_difference the sorted input it needs and make order and repeats
            // irrelevant. DEPS of log and store against uses of store and ui gives "lacks log and
            // names ui, not in them".
            std::set<std::string> const uses(row.uses.begin(), row.uses.end());
            std::set<std::string> const deps(module->deps.begin(), module->deps.end());
            std::vector<std::string> lacking, extra;
            std::ranges::set_difference(deps, uses, std::back_inserter(lacking));
            std::ranges::set_difference(uses, deps, std::back_inserter(extra));
            if (lacking.empty() && extra.empty())
                continue;
            std::vector<std::string> faults;
            if (!lacking.empty())
                faults.push_back(fmt::format("lacks {}", fmt::join(lacking, ", ")));
            if (!extra.empty())
                faults.push_back(fmt::format("names {}, not in them", fmt::join(extra, ", ")));
            m_findings.push_back(
                fmt::format("{} line {}: the row of {} differs from its DEPS in {}/CMakeLists.txt: it {}",
                    README, row.line, row.module, module->folder, fmt::join(faults, " and ")));
        }
        for (auto const* module : modules)
            if (!rows.contains(module->name))
                m_findings.push_back(
                    fmt::format("{}: module {} ({}) has no row", README, module->name, module->folder));
    }

    Tree m_tree;
    std::vector<Allowance>& m_allowed;
    std::vector<std::string> m_findings;
    // Module to module, with the first file that includes the other.
    std::map<std::string, std::map<std::string, std::string>> m_edges;
};

} // namespace

// Reads only the first qlm_module call: "qlm_module(store DEPS base log LIBS z)" gives the name
// store with deps base and log. No call, or one without words, gives nullopt.
std::optional<Module> read_module(std::string_view cmake, std::string folder)
{
    // Comments go first, so a call that is commented out isn't found and a bracket in a comment
    // can't end the list early. The cut is made at any '#', even one inside quotes.
    std::string code;
    for (auto const& line : split(cmake, "\n"))
        code += line.substr(0, line.find('#')) + "\n";
    auto start = code.find("qlm_module(");
    if (start == std::string::npos)
        return std::nullopt;
    start += std::string_view("qlm_module(").size();
    auto words = words_of(std::string_view(code).substr(start, code.find(')', start) - start));
    if (words.empty())
        return std::nullopt;
    Module module {.name = words.front(), .folder = std::move(folder), .deps = {}};
    auto deps = std::ranges::find(words, "DEPS");
    // Without DEPS the iterator starts at the end and the list stays empty. Only LIBS and
    // PRIVATE_LIBS close the list; any other word after DEPS is taken as a module.
    for (auto it = deps == words.end() ? deps : deps + 1;
         it != words.end() && *it != "LIBS" && *it != "PRIVATE_LIBS"; ++it)
        module.deps.push_back(*it);
    return module;
}

// Only tables headed exactly Module, Holds, Uses are read; a line that doesn't start with a bar
// ends the table. Line numbers count from 1 over the whole text, as the findings quote them.
std::vector<ModuleRow> read_module_rows(std::string_view markdown)
{
    std::vector<ModuleRow> rows;
    bool in_table = false;
    int number = 0;
    for (auto const& line : split(markdown, "\n")) {
        ++number;
        if (!trimmed(line).starts_with('|')) {
            in_table = false;
            continue;
        }
        auto const cells = cells_of(line);
        if (!in_table) {
            in_table = cells == std::vector<std::string> {"Module", "Holds", "Uses"};
            continue;
        }
        if (is_separator(cells))
            continue;
        ModuleRow row {.module = {}, .uses = {}, .line = number};
        // The module is what stands between the first two backticks, so "`store` (rows)" gives
        // store. A first cell that doesn't open with a backtick leaves the name empty, and
        // check_readme reports the row.
        auto const& first = cells.front();
        if (first.starts_with('`'))
            if (auto end = first.find('`', 1); end != std::string::npos)
                row.module = first.substr(1, end - 1);
        // A row with a single cell has no uses column; without this test its module cell would be
        // read as one.
        if (cells.size() > 1)
            for (auto const& name : split(cells.back(), ",")) {
                auto word = std::string(trimmed(name));
                std::erase(word, '`');
                // A dash stands for a module that uses nothing.
                if (!word.empty() && word != "—" && word != "-")
                    row.uses.push_back(std::move(word));
            }
        rows.push_back(std::move(row));
    }
    return rows;
}

// One allowance a line, with '#' starting a comment and blank lines skipped. The first line that
// doesn't parse fails the whole list, so no check runs on a part of it.
Result<std::vector<Allowance>> parse_allowances(std::string_view text)
{
    std::vector<Allowance> allowed;
    int number = 0;
    for (auto const& line : split(text, "\n")) {
        ++number;
        auto words = words_of(line.substr(0, line.find('#')));
        if (words.empty())
            continue;
        auto kind = words.front();
        words.erase(words.begin());
        Allowance allowance {.kind = Allowance::Kind::Namespace, .words = words, .line = number};
        if (kind == "namespace" && words.size() == 2)
            allowance.kind = Allowance::Kind::Namespace;
        else if (kind == "include" && words.size() == 2)
            allowance.kind = Allowance::Kind::Include;
        else if (kind == "cycle" && words.size() >= 2)
            allowance.kind = Allowance::Kind::Cycle;
        else
            return failf(ErrorKind::Parse,
                "allow-list line {}: not \"namespace <path> <namespace>\", "
                "\"include <module> <module>\" or \"cycle <module> <module>...\": {}",
                number, line);
        // Only a cycle's words are a set. For the other kinds the order has meaning: path then
        // namespace, or the including module then the included one.
        if (allowance.kind == Allowance::Kind::Cycle)
            std::ranges::sort(allowance.words);
        allowed.push_back(std::move(allowance));
    }
    return allowed;
}

// Marks are only ever set, not cleared, so a list used for a second tree keeps those of the first.
Result<std::vector<std::string>> check_tree(stdfs::path const& root, std::vector<Allowance>& allowed)
{
    auto tree = QLM_TRY(read_tree(root));
    return Checker(std::move(tree), allowed).run(root);
}

// Carriage returns go too, so lines split at "\n" from a file with Windows endings still match.
// The result is a view into the argument and lives no longer than its text.
std::string_view trimmed(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Reads the whole tree, so a CMakeLists.txt or README that can't be read fails this as well,
// though only the paths are returned.
Result<std::vector<std::string>> checked_sources(stdfs::path const& root)
{
    return QLM_TRY(read_tree(root)).sources;
}

Result<std::string> read_source(stdfs::path const& path)
{
    return read_text(path);
}

} // namespace qlm::layering
