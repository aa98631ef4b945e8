#include "tests/layering/layering.hpp"
#include "tests/layering/made_names.hpp"

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>

namespace {

// Reads the list, runs the check over the tree and prints what it finds.
template <typename Allowances>
int run(char const* root, char const* list_path,
    std::function<qlm::Result<Allowances>(std::string_view)> const& parse,
    std::function<qlm::Result<std::vector<std::string>>(char const*, Allowances&)> const& check,
    std::string_view advice)
{
    std::ifstream in(list_path);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        fmt::print(stderr, "cannot read {}\n", list_path);
        return 2;
    }
    auto allowed = parse(text.str());
    if (!allowed) {
        fmt::print(stderr, "{}: {}\n", list_path, allowed.error());
        return 2;
    }
    auto findings = check(root, *allowed);
    if (!findings) {
        fmt::print(stderr, "{}\n", findings.error());
        return 2;
    }
    for (auto const& finding : *findings)
        fmt::print("{}\n", finding);
    if (!findings->empty()) {
        fmt::print("{} {}\n", findings->size(), fmt::format(fmt::runtime(advice), list_path));
        return 1;
    }
    return 0;
}

} // namespace

// layering_check layering <repository root> <allow-list>: prints every broken layering rule, and every
// row of core/README.md that does not follow its module's DEPS, and fails when there is one.
// layering_check writes <repository root> <allow-list>: prints every raw write of a file outside
// core/fs that the writes' allow-list does not name, and every word of it that names nothing.
// layering_check names <repository root> <made_names.txt>: prints every call that makes a name past
// core/fs's makers and their check beyond what the list holds, and fails when there is one.
int main(int argc, char** argv)
{
    using namespace qlm::layering;
    std::string_view const which = argc == 4 ? argv[1] : "";
    if (which == "layering")
        return run<std::vector<Allowance>>(
            argv[2], argv[3], parse_allowances,
            [](char const* root, auto& allowed) { return check_tree(root, allowed); },
            "layering faults; a fault on purpose goes in {} with its reason, and a row of core/README.md "
            "follows its module's DEPS");
    if (which == "writes")
        return run<std::vector<WriteAllowance>>(
            argv[2], argv[3], parse_write_allowances,
            [](char const* root, auto& allowed) { return check_writes(root, allowed); },
            "raw writes; a file that nothing else writes goes, with its reason, in {}");
    if (which == "names")
        return run<std::vector<MakingAllowance>>(
            argv[2], argv[3], parse_making_allowances,
            [](char const* root, auto& allowed) { return check_name_making(root, allowed); },
            "names made past fs; a name of the node's own goes in {} with its count and reason");
    fmt::print(stderr, "usage: layering_check layering|writes|names <repository root> <allow-list>\n");
    return 2;
}
