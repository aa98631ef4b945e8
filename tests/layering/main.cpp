#include "tests/layering/layering.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace {

// Runs one check over the tree with its allow-list: prints every finding and fails when there is one.
template <typename Parse, typename Check>
int run(char const* root, char const* list, Parse const& parse, Check const& check, std::string_view closing)
{
    std::ifstream in(list);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        fmt::print(stderr, "cannot read {}\n", list);
        return 2;
    }
    auto allowed = parse(text.str());
    if (!allowed) {
        fmt::print(stderr, "{}: {}\n", list, allowed.error());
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
        fmt::print("{} {} {}\n", findings->size(), closing, list);
        return 1;
    }
    return 0;
}

} // namespace

// layering_check <repository root> <allow-list>: prints every broken layering rule, and every row of
// core/README.md that does not follow its module's DEPS, and fails when there is one.
// layering_check --writes <repository root> <allow-list>: prints every raw write of a file outside
// core/fs that the writes' allow-list does not name, and every word of it that names nothing.
int main(int argc, char** argv)
{
    using namespace qlm::layering;
    if (argc == 4 && std::string_view(argv[1]) == "--writes")
        return run(argv[2], argv[3], parse_write_allowances, check_writes,
            "raw writes; a file that nothing else writes goes, with its reason, in");
    if (argc == 3)
        return run(argv[1], argv[2], parse_allowances, check_tree,
            "layering faults; a row of core/README.md follows its module's DEPS, and a fault on purpose "
            "goes, "
            "with its reason, in");
    fmt::print(stderr, "usage: layering_check [--writes] <repository root> <allow-list>\n");
    return 2;
}
