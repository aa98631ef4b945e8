/*
 * Answers the requests about this computer's own models and runtime. A handler reads its body or
 * query into a record, calls the local module or starts a job, and wraps the outcome as JSON;
 * QLM_API_TRY ends it early with an error answer when a step fails. Long work goes through
 * progress_stream, whose callable holds its own copy of the engine handle and of the values it
 * needs, so it does not lean on the request or on the handler's locals. Short work is done before
 * the handler returns.
 */
#include "server/routes/local.hpp"

#include "core/local/install.hpp"
#include "core/local/local.hpp"
#include "core/records/local_model.hpp"
#include "core/runners/runners.hpp"
#include "core/runtime/runtime.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/bodies/local.hpp"
#include "server/bodies/media.hpp"
#include "server/jobs/jobs.hpp"
#include "server/routes/folders.hpp"
#include "server/routes/housekeeping.hpp"
#include "server/routes/route_common.hpp"

#include <mutex>

namespace qlm::api {

namespace {

struct SearchQuery {
    std::string q;
};
// The quoted name is the key in the query string. Being required, a request without it is turned
// down when query_record reads it, before the model hub is asked.
QLM_RECORD(SearchQuery, field(&Self::q, "q", required));

struct CardsQuery {
    std::string repos;
};
QLM_RECORD(CardsQuery, field(&Self::repos, "repos", required));

struct HubFilesQuery {
    std::string repo;
};
QLM_RECORD(HubFilesQuery, field(&Self::repo, "repo", required));

constexpr char OUTSIDE_THE_LIBRARY[] = "only downloads from the model library are allowed here";

} // namespace

Response get_local(engine::SharedEngine const& engine, Request&)
{
    return json_response(local::status(*engine->local));
}

Response post_local_unload(engine::SharedEngine const& engine, Request&)
{
    // The runner is stopped before the record of the served model is cleared. The other way round,
    // there would be a moment when a model still runs but nothing says so.
    runners::stop(*engine->runners, local::RUNTIME_RUNNER);
    auto& state = *engine->local;
    {
        // `served` is shared with other users of the engine and changes only under its mutex. The
        // block lets go of the lock before the answer is built.
        std::lock_guard lock(state.served_mutex);
        state.served.reset();
    }
    return json_response(ok_value());
}

Response post_local_runtime_install(engine::SharedEngine const& engine, Request&)
{
    return progress_stream("runner-reinstall",
        [engine](Progress const& progress) { return runner_reinstall_job(engine, progress); });
}

Response post_runtime_install(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::RuntimeInstall>(request));
    return progress_stream("runtime-install", [engine, body = std::move(body)](Progress const& progress) {
        return runtime_install_job(engine, body, progress);
    });
}

Response get_runtime(engine::SharedEngine const& engine, Request&)
{
    auto facts = local::runtime_facts(*engine->local);
    return json_response(json::Object {
        {"components", std::move(facts.components)},
        {"engine_parts", std::move(facts.engine_parts)},
        {"nvidia", runtime::has_nvidia_gpu()},
    });
}

Response post_local_models_get(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::LocalGet>(request));
    // Only the id goes into the job. It is moved out of the body, which is why `body` is not const
    // here, unlike in the handlers that finish their work on the spot.
    return progress_stream("catalogue-download", [engine, id = std::move(body.id)](Progress const& progress) {
        return catalogue_download_job(engine, id, progress);
    });
}

Response post_local_models_get_url(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::GetUrl>(request));
    // The closing slash makes the comparison stop at the end of the base address. Without it, an
    // address whose host merely begins with the same letters would match too.
    auto const library = runtime::base_address(runtime::Base::Hub) + "/";
    if (!body.url.starts_with(library))
        return error_response(400, OUTSIDE_THE_LIBRARY);
    // The slash at the end again marks a whole name: with the repository "a/b", a piece under
    // "a/b/" passes and one under "a/b2/" is refused. A request without pieces has only its main
    // address compared.
    auto const repository = library + body.repo + "/";
    for (auto const& piece : body.parts)
        if (!piece.url.starts_with(repository))
            return error_response(400, OUTSIDE_THE_LIBRARY);
    // Both checks stand before this call, so a refusal is an ordinary 400 answer and no download
    // job is started, not even for the pieces that would have passed.
    return progress_stream("address-download", [engine, body = std::move(body)](Progress const& progress) {
        return address_download_job(engine, body, progress);
    });
}

Response post_local_models_see_images(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::LocalFile>(request));
    return progress_stream("picture-part", [engine, file = std::move(body.file)](Progress const& progress) {
        return picture_part_job(engine, file, progress);
    });
}

Response post_local_models_meta(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::LocalFile>(request));
    return json_response(records::model_meta_to_value(local::model_info(*engine->local, body.file)));
}

Response post_local_models_delete(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::LocalFile>(request));
    QLM_API_TRY(local::delete_model(*engine->local, body.file));
    return json_response(ok_value());
}

Response post_local_models_discard(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::LocalFile>(request));
    QLM_API_TRY(local::discard_partial(*engine->local, body.file));
    return json_response(ok_value());
}

Response post_local_models_import(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::LocalImport>(request));
    // The caller sends a path, but the other model routes take a `file`; the answer hands back the
    // one that import_model gave.
    auto file = QLM_API_TRY(local::import_model(*engine->local, body.path));
    return json_response(json::Object {{"file", std::move(file)}, {"ok", true}});
}

Response post_local_variants(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<records::Variant>(request));
    // Pieces that could not be removed do not make the save a failure. They are listed in the
    // answer next to "ok": true, so a caller that cares must look at "not_removed" as well.
    auto const not_removed = QLM_API_TRY(local::save_variant(*engine->local, body));
    // Has to follow a successful save, or the reload would read the settings without the new
    // variant.
    variant_reload_job(engine);
    json::Array pieces;
    for (auto const& piece : not_removed)
        pieces.push_back(piece);
    return json_response(json::Object {{"not_removed", std::move(pieces)}, {"ok", true}});
}

Response delete_local_variants(engine::SharedEngine const& engine, Request& request)
{
    QLM_API_TRY(local::delete_variant(*engine->local, request.param("name").value_or("")));
    return json_response(ok_value());
}

Response get_local_search(engine::SharedEngine const& engine, Request& request)
{
    auto const query = QLM_API_TRY(query_record<SearchQuery>(request));
    return json_response(QLM_API_TRY(local::hub_search(*engine->local, query.q)));
}

Response get_local_cards(engine::SharedEngine const& engine, Request& request)
{
    auto const query = QLM_API_TRY(query_record<CardsQuery>(request));
    auto const ids = local_card_ids(query.repos);
    auto cards = local::hub_model_cards(*engine->local, ids);
    json::Object found;
    // cards[i] belongs to ids[i], so the two lists must keep the same length and order. An id
    // without a card is left out: for "a/x" and "b/y" with no card for the second, the object
    // holds only "a/x". An id given twice ends up as one member.
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (cards[i])
            found.insert_or_assign(ids[i], std::move(*cards[i]));
    return json_response(found);
}

Response get_local_hub_files(engine::SharedEngine const& engine, Request& request)
{
    auto const query = QLM_API_TRY(query_record<HubFilesQuery>(request));
    return json_list_response(QLM_API_TRY(local::hub_repo_files(*engine->local, query.repo)));
}

} // namespace qlm::api
