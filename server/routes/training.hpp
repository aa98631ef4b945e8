#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// The training screen's routes: what it shows, lesson books made from chats, imported, combined
// and deleted, and training jobs checked, started, stopped and cleared. Each reads its body and
// calls one operation of the training module on the current account folder.
namespace qlm::api {

using server::http::Request;
using server::http::Response;

Response get_training(engine::SharedEngine const& engine, Request& request);
Response post_training_check(engine::SharedEngine const& engine, Request& request);
Response post_training_start(engine::SharedEngine const& engine, Request& request);
// Always {"ok": true}: stopping what does not run, or a job that has ended, changes nothing.
Response post_training_stop(engine::SharedEngine const& engine, Request& request);
// Does not stop a running job.
Response delete_training_jobs(engine::SharedEngine const& engine, Request& request);
Response post_training_dataset(engine::SharedEngine const& engine, Request& request);
Response post_training_dataset_import(engine::SharedEngine const& engine, Request& request);
Response post_training_dataset_merge(engine::SharedEngine const& engine, Request& request);
Response delete_training_dataset(engine::SharedEngine const& engine, Request& request);

} // namespace qlm::api
