#pragma once

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The body of POST /api/load-file: a file or folder picked on this computer, to be taken in as one
// of the things the node otherwise downloads. Read only; no field takes null.
namespace qlm::loadfile {

// One file a model-library listing expects in the picked folder.
struct LibFile {
    std::string file;
    // 0: the size is not checked.
    std::uint64_t size_bytes = 0;

    friend bool operator==(LibFile const&, LibFile const&) = default;
};
QLM_RECORD(LibFile, field(&Self::file, "file", required), field(&Self::size_bytes, "size_bytes", defaulted));

struct LoadReq {
    // "uv", "node", "runner", "engine", "hearing", ... matched exactly by the load-file service.
    std::string what;
    // May begin with "~".
    std::string path;
    std::string id;
    std::string repo;
    std::vector<LibFile> files;
    std::vector<std::string> parts;

    friend bool operator==(LoadReq const&, LoadReq const&) = default;
};
QLM_RECORD(LoadReq, field(&Self::what, "what", required), field(&Self::path, "path", required),
    field(&Self::id, "id", defaulted), field(&Self::repo, "repo", defaulted),
    field(&Self::files, "files", defaulted), field(&Self::parts, "parts", defaulted));

Result<LoadReq> load_req_from_json(std::string_view text);
Result<LibFile> lib_file_from_json(std::string_view text);

} // namespace qlm::loadfile
