#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

// The picture, video and music routes: the media settings, the cloud services, the added models,
// this computer's engine, and making (the settings page's trial and other computers' work).
namespace qlm::api {

using server::http::Request;
using server::http::Response;

// GET /api/media/config: the media section, the ComfyUI workflows and their folder.
Response get_media_config(engine::SharedEngine const& engine, Request& request);
// POST /api/media/config: the whole section replaced; keys go into secrets.toml.
Response post_media_config(engine::SharedEngine const& engine, Request& request);
// POST /api/media/test: whether the ComfyUI address answers its statistics.
Response post_media_test(engine::SharedEngine const& engine, Request& request);

// POST /api/media/cloud: one kind's cloud service and its key.
Response post_media_cloud(engine::SharedEngine const& engine, Request& request);
// DELETE /api/media/cloud: the kind's service and key forgotten.
Response delete_media_cloud(engine::SharedEngine const& engine, Request& request);
// POST /api/media/cloud/test: a service as typed, tried without storing anything.
Response post_media_cloud_test(engine::SharedEngine const& engine, Request& request);

// POST /api/media/custom: a model hub repository added to the list, sized from its listing.
Response post_media_custom(engine::SharedEngine const& engine, Request& request);
// DELETE /api/media/custom: an added model off the list; its files stay.
Response delete_media_custom(engine::SharedEngine const& engine, Request& request);
// POST /api/media/local/inspect: what model lies at a path of this computer.
Response post_media_local_inspect(engine::SharedEngine const& engine, Request& request);
// POST /api/media/local: a model on this computer's disk put on the list.
Response post_media_local(engine::SharedEngine const& engine, Request& request);
// POST /api/media/remove: a listed model's downloaded files deleted.
Response post_media_remove(engine::SharedEngine const& engine, Request& request);
// GET /api/media/search: the model hub's media models of one kind.
Response get_media_search(engine::SharedEngine const& engine, Request& request);

// GET /api/media/engine/status: the engine's health and its download.
Response get_media_engine_status(engine::SharedEngine const& engine, Request& request);
// POST /api/media/engine/download: the engine started when needed and asked to fetch a model.
Response post_media_engine_download(engine::SharedEngine const& engine, Request& request);

// POST /api/media/make: work that another computer of the account sends here.
Response post_media_make(engine::SharedEngine const& engine, Request& request);
// POST /api/media/try: the settings page's sample.
Response post_media_try(engine::SharedEngine const& engine, Request& request);

} // namespace qlm::api
