#pragma once

#include "core/engine/engine.hpp"

#include <cstdint>

// The account's background work for one Engine: the loop that keeps this computer present in the
// account (token, approval, registration, backups, the tunnel), and the two services tasks.
namespace qlm::account {

// Runs until the Engine is retired, seen at the start of each pass. Waits 5 s for a token, asks
// every 4 s while approval is pending, and is otherwise paced by the "tunnel_poll" long poll (5 s
// after a failed one); starts one serving task per tunnelled request, handing each this port.
void account_loop(engine::SharedEngine engine, std::uint16_t port);
// The loop on a detached thread of its own.
void start_account_loop(engine::SharedEngine const& engine, std::uint16_t port);

// Publishes this computer's cloud services into services.json; logs what came of it.
void publish_services_task(engine::SharedEngine const& engine);
// Takes in the services of the account's other computers (reloading when anything changed), then
// publishes this computer's own; every outcome is dropped.
void exchange_services_task(engine::SharedEngine const& engine);
// A task of the Engine on a detached thread of its own; a failure to start is logged.
void start_task(char const* name, engine::SharedEngine const& engine, void (*task)(engine::SharedEngine const&));
// Each on a detached thread; what the node installs for sign-in completion.
void start_publish_services(engine::SharedEngine const& engine);
void start_exchange_services(engine::SharedEngine const& engine);

} // namespace qlm::account
