#pragma once

#include "core/base/result.hpp"
#include "core/engine/engine.hpp"
#include "core/triggers/triggers.hpp"
#include "server/http/listener.hpp"
#include "server/http/server.hpp"

#include <cstdint>
#include <stop_token>

// The node's life from the moment its listener is bound: the background tasks, the tidied and
// reloaded settings, the router around a new EngineHolder, the listening line, and HTTP until
// serving fails.
namespace qlm::server {

// Starts the background tasks of one Engine, each detached with its own handle of the Engine; they
// end at their next pass once the Engine is retired. Called by the node task for the first Engine
// and by every account switch for the new one.
void start_background_tasks(engine::SharedEngine const& engine, std::uint16_t port);

// Removes the providers whose id begins with "pc-" (case counts); true when one went.
bool remove_pc_providers(config::AppConfig& config);

// What the mail triggers read, installed by node_task: the IMAP mailbox, and a message's body.
triggers::Mailbox mail_triggers_mailbox();

// Runs the node on the listener: stores the bound port in the Engine, starts its background tasks,
// removes the "pc-" providers (saving config.toml only when one went; a failed save is ignored),
// reloads the settings (a failure is ignored), builds the router, logs "Quillmere node '{}'
// listening on http://{}  (data: {})" and serves until serving fails or `stop` is asked (then it
// stops accepting and ends the requests under way, as `http::Server::stop` does). Its failure, also
// logged as "node stopped: {}", is the result; it returns nothing else.
Result<> node_task(http::Listener listener, engine::SharedEngine engine, http::ServerOptions options = {},
    std::stop_token stop = {});

} // namespace qlm::server
