/*
 * Turns requests from the training screen into calls on the training module and its results into
 * JSON. Lesson books come from chats, an import or a merge, and those three handlers share one way
 * of answering. Jobs are checked, started, stopped and deleted by separate requests, and no
 * handler keeps state here between them.
 */
#include "server/routes/training.hpp"

#include "core/config/training_records.hpp"
#include "core/local/models.hpp"
#include "core/log/log.hpp"
#include "core/training/training.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/training.hpp"
#include "server/routes/housekeeping.hpp"
#include "server/routes/route_common.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace qlm::api {

namespace {

// Takes the whole Result, so the three ways of making a book report failure alike: an error
// becomes an error answer, a summary becomes its JSON record.
Response book_response(Result<training::LessonBookSummary> const& book)
{
    if (!book)
        return error_response(book.error());
    return json_record_response(*book);
}

} // namespace

Response get_training(engine::SharedEngine const& engine, Request&)
{
    return json_response(training::overview(*engine));
}

Response post_training_check(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::CheckBody>(request));
    auto plan = training::check_plan(*engine->local, body.start_file, body.lessons, body.epochs);
    // The screen sets the space needed beside the space free; the plan leaves the latter at 0.
    std::error_code error;
    // Asks about the disk that holds the models folder. The error must be looked at before the
    // value is used: on failure the fields hold the largest number their type has, which would
    // show as enormous free space. The plan then goes out unchanged.
    auto const space = std::filesystem::space(local::models_dir(*engine->local), error);
    if (!error)
        plan.object().insert_or_assign("free_disk_bytes", space.available);
    return json_response(plan);
}

Response post_training_start(engine::SharedEngine const& engine, Request& request)
{
    // Not const, so that the request can be moved into the job instead of copied.
    auto body = QLM_API_TRY(json_body<training::TrainRequest>(request));
    auto const job = QLM_API_TRY(training::start_job(engine, std::move(body)));
    return json_response(training::job_to_value(job));
}

Response post_training_stop(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::StopBody>(request));
    // A failed stop goes to the log and not to the caller, who gets the same answer either way. A
    // body that cannot be read has already ended the call above.
    if (auto stopped = training::stop_job(*engine, body.name); !stopped)
        log::warn(API_LOG_TARGET, "stopping training job {}: {}", body.name, stopped.error().message());
    return ok_response();
}

Response delete_training_jobs(engine::SharedEngine const& engine, Request& request)
{
    QLM_API_TRY(training::delete_job_folder(engine->paths, name_of(request)));
    return ok_response();
}

Response post_training_dataset(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::DatasetBody>(request));
    // A missing agent is passed on as an empty name.
    return book_response(training::lesson_book_from_chats(
        *engine, body.name, body.agent.value_or(""), body.sessions, body.include_system));
}

Response post_training_dataset_import(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::DatasetImportBody>(request));
    return book_response(training::import_lesson_book(engine->paths, body.name, body.source));
}

Response post_training_dataset_merge(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::MergeBody>(request));
    return book_response(training::combine_lesson_books(engine->paths, body.name, body.parts));
}

Response delete_training_dataset(engine::SharedEngine const& engine, Request& request)
{
    QLM_API_TRY(training::delete_lesson_book(engine->paths, name_of(request)));
    return ok_response();
}

} // namespace qlm::api
