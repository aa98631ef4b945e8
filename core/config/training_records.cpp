/*
 * Turns training records into JSON and back by handing each to the shared codec, which works from
 * the field tables declared beside the types.
 */
#include "core/config/training_records.hpp"

#include "core/codec/codec.hpp"

namespace qlm::training {

Result<TrainRequest> train_request_from_json(std::string_view text)
{
    return codec::from_json<TrainRequest>(text);
}

Result<Job> job_from_json(std::string_view text)
{
    return codec::from_json<Job>(text);
}

void train_request_to_pretty_json(TrainRequest const& request, json::PrettyWriter& writer)
{
    // Writes through the caller's writer instead of returning text, so the request lands inside a
    // document already begun.
    codec::Codec<TrainRequest>::write(writer, request);
}

std::string job_to_pretty_json(Job const& job)
{
    return codec::to_pretty_json(job);
}

json::Value train_request_to_value(TrainRequest const& request)
{
    return codec::to_value(request);
}

json::Value job_to_value(Job const& job)
{
    return codec::to_value(job);
}

json::Value lesson_book_summary_to_value(LessonBookSummary const& summary)
{
    return codec::to_value(summary);
}

} // namespace qlm::training
