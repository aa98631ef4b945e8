#pragma once

#include "core/codec/record_table.hpp"
#include "server/bodies/decoder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bodies of the local model and download routes. A model file name is the bare name of a
// .gguf file in the models folder.
namespace qlm::bodies {

// POST /api/local/models/get: a model of the catalogue by its id.
struct LocalGet {
    std::string id;

    friend bool operator==(LocalGet const&, LocalGet const&) = default;
};
QLM_RECORD(LocalGet, field(&Self::id, "id", required));

// POST /api/local/models/meta, /delete, /discard and /see-images.
struct LocalFile {
    std::string file;

    friend bool operator==(LocalFile const&, LocalFile const&) = default;
};
QLM_RECORD(LocalFile, field(&Self::file, "file", required));

// POST /api/downloads/pause: a running download's key.
struct DlKey {
    std::string key;

    friend bool operator==(DlKey const&, DlKey const&) = default;
};
QLM_RECORD(DlKey, field(&Self::key, "key", required));

// POST /api/local/models/import: a .gguf file copied into the models folder.
struct LocalImport {
    std::string path;

    friend bool operator==(LocalImport const&, LocalImport const&) = default;
};
QLM_RECORD(LocalImport, field(&Self::path, "path", required));

// One piece of a model that the library keeps in several files; never a body by itself.
struct GetPart {
    std::string url;
    std::string file;
    std::uint64_t size_bytes = 0;

    friend bool operator==(GetPart const&, GetPart const&) = default;
};
QLM_RECORD(GetPart, field(&Self::url, "url", required), field(&Self::file, "file", required),
    field(&Self::size_bytes, "size_bytes", defaulted));

// POST /api/local/models/get-url: a model file of the model library by its address.
struct GetUrl {
    std::string url;
    std::string file;
    std::uint64_t size_bytes = 0;
    // owner/name; every piece's address must lie in it.
    std::string repo;
    // The picture part (vision projector), when the model has one.
    std::optional<std::string> mmproj_url;
    // In their order; empty for a model in one file.
    std::vector<GetPart> parts;

    friend bool operator==(GetUrl const&, GetUrl const&) = default;
};
QLM_RECORD(GetUrl, field(&Self::url, "url", required), field(&Self::file, "file", required),
    field(&Self::size_bytes, "size_bytes", defaulted), field(&Self::repo, "repo", defaulted),
    field(&Self::mmproj_url, "mmproj_url", defaulted), field(&Self::parts, "parts", defaulted));

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::LocalGet);
QLM_BODY_DECODER(qlm::bodies::LocalFile);
QLM_BODY_DECODER(qlm::bodies::DlKey);
QLM_BODY_DECODER(qlm::bodies::LocalImport);
QLM_BODY_DECODER(qlm::bodies::GetPart);
QLM_BODY_DECODER(qlm::bodies::GetUrl);
