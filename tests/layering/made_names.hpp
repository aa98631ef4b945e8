#pragma once

#include "core/base/result.hpp"
#include "tests/layering/layering.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Where the sources make a file, a folder or a link by a call of the system or of a library, past
// core/fs's makers and the check of a new name they make. Every such call is counted per file,
// core/fs's own among them; an allowance holds each file's count of each call with the reason its
// names are the node's own or were on disk already. A new call anywhere fails the check until it
// goes through fs or its line is written.
namespace qlm::layering {

// One call in a source that makes a name past fs: the call's word and its line.
struct NameMaking {
    std::string call;
    int line = 0;
};

// Found in the words of a source: the calls of rename(2), link(2), mkdir(2) and their kin, of
// std::filesystem's makers, open(2) with O_CREAT, file output streams, and the libraries' flags that
// create (ZIP_CREATE, SQLITE_OPEN_CREATE). A member call (x.rename()) and a word that only shares a
// name (a variable `link`, declared as `Link link(display)`) do not count.
std::vector<NameMaking> name_making(std::vector<Word> const& words);

// One line of made_names.txt: `<file> <call> <count>  # reason`.
struct MakingAllowance {
    std::string file;
    std::string call;
    int count = 0;
    int line = 0;
    bool used = false;
};

// Text after '#' is a comment; a line that is not of that form, or without a reason, is an error
// naming it.
Result<std::vector<MakingAllowance>> parse_making_allowances(std::string_view text);

// Every file whose count of a call differs from its allowance, one sentence each with the lines,
// and every allowance that matches no call.
Result<std::vector<std::string>> check_name_making(
    std::filesystem::path const& root, std::vector<MakingAllowance>& allowed);

} // namespace qlm::layering
