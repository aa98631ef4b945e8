#include "tests/layering/layering.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

// layering_check <repository root> <allow-list>: prints every broken layering rule, and every row of
// core/README.md that does not follow its module's DEPS, and fails when there is one.
int main(int argc, char** argv)
{
    if (argc != 3) {
        fmt::print(stderr, "usage: layering_check <repository root> <allow-list>\n");
        return 2;
    }
    std::ifstream in(argv[2]);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        fmt::print(stderr, "cannot read {}\n", argv[2]);
        return 2;
    }
    auto allowed = qlm::layering::parse_allowances(text.str());
    if (!allowed) {
        fmt::print(stderr, "{}: {}\n", argv[2], allowed.error());
        return 2;
    }
    auto findings = qlm::layering::check_tree(argv[1], *allowed);
    if (!findings) {
        fmt::print(stderr, "{}\n", findings.error());
        return 2;
    }
    for (auto const& finding : *findings)
        fmt::print("{}\n", finding);
    if (!findings->empty()) {
        fmt::print("{} layering faults; a fault on purpose goes in {} with its reason, and a row of "
                   "core/README.md follows its module's DEPS\n",
            findings->size(), argv[2]);
        return 1;
    }
    return 0;
}
