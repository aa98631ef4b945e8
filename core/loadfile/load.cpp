/*
 * Turns one load request into one sentence. The path is trimmed and expanded, must lead to
 * something that exists, and then goes through a chain of comparisons to the one kind that does
 * the work. An error from that kind goes straight back to the caller, so the final event is sent
 * for a finished load alone.
 */
#include "core/loadfile/kinds.hpp"

#include "core/base/text.hpp"
#include "core/config/data_dir.hpp"
#include "core/json/json.hpp"

#include <fmt/format.h>

#include <system_error>

namespace qlm::loadfile {

namespace {

namespace stdfs = std::filesystem;

Result<std::string> run_kind(
    engine::Engine& engine, LoadReq const& request, stdfs::path const& path, Progress const& progress)
{
    auto const& what = request.what;
    if (what == "uv")
        return kinds::uv(engine, path, progress);
    if (what == "node")
        return kinds::node(engine, path, progress);
    if (what == "runner")
        return kinds::runner(engine, path, progress);
    if (what == "engine")
        return kinds::python_engine(engine, request, path, progress);
    if (what == "converter")
        return kinds::converter(engine, path);
    if (what == "text-model")
        return kinds::text_model(engine, request, path, progress);
    if (what == "model-file")
        return kinds::model_file(engine, path, progress);
    if (what == "library-model")
        return kinds::library_model(engine, request, path, progress);
    if (what == "picture-part")
        return kinds::picture_part(engine, request, path, progress);
    if (what == "media-model")
        return kinds::media_model(engine, request, path, progress);
    if (what == "hearing")
        return kinds::hearing(engine, request, path, progress);
    if (what == "speaking")
        return kinds::speaking(engine, path, progress);
    // A name that equals none of the above, the empty one included, ends here before any kind has
    // run.
    return failf(ErrorKind::InvalidInput, "unknown item {}", what);
}

} // namespace

Result<std::string> load_from_path(engine::Engine& engine, LoadReq const& request, Progress const& progress)
{
    auto const path = config::expand_home(text::trim(request.path));
    std::error_code code;
    // status follows links, so a link whose target is gone counts as nothing there. With the error
    // code given, a path that cannot be looked up shows in the status instead of throwing.
    if (!stdfs::exists(stdfs::status(path, code)))
        return failf(ErrorKind::NotFound, "Nothing is at {}.", path.string());
    auto sentence = QLM_TRY(run_kind(engine, request, path, progress));
    // Waits for room: the last word must reach a reader that is still there. One that has gone
    // changes nothing; the load is done.
    (void)progress.send(json::Object {{"done", true}, {"status", sentence}});
    return sentence;
}

} // namespace qlm::loadfile
