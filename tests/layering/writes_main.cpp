#include "tests/layering/layering.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

// writes_check <repository root> <allow-list>: prints every raw write of a file outside core/fs that
// the allow-list does not name, and every word of the list that names nothing, and fails when there
// is one.
int main(int argc, char** argv)
{
    if (argc != 3) {
        fmt::print(stderr, "usage: writes_check <repository root> <allow-list>\n");
        return 2;
    }
    std::ifstream in(argv[2]);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        fmt::print(stderr, "cannot read {}\n", argv[2]);
        return 2;
    }
    auto allowed = qlm::layering::parse_write_allowances(text.str());
    if (!allowed) {
        fmt::print(stderr, "{}: {}\n", argv[2], allowed.error());
        return 2;
    }
    auto findings = qlm::layering::check_writes(argv[1], *allowed);
    if (!findings) {
        fmt::print(stderr, "{}\n", findings.error());
        return 2;
    }
    for (auto const& finding : *findings)
        fmt::print("{}\n", finding);
    if (!findings->empty()) {
        fmt::print("{} raw writes; a file that nothing else writes goes in {} with its reason\n",
            findings->size(), argv[2]);
        return 1;
    }
    return 0;
}
