#pragma once

// The request body records of the HTTP API, one header per route family. A handler takes its body
// in one line: `auto body = api::json_body<bodies::SendBody>(request);`.
#include "server/bodies/account.hpp"
#include "server/bodies/agents.hpp"
#include "server/bodies/chat.hpp"
#include "server/bodies/connections.hpp"
#include "server/bodies/devices.hpp"
#include "server/bodies/local.hpp"
#include "server/bodies/media.hpp"
#include "server/bodies/models.hpp"
#include "server/bodies/people.hpp"
#include "server/bodies/secret_text.hpp"
#include "server/bodies/settings.hpp"
#include "server/bodies/shared.hpp"
#include "server/bodies/skills.hpp"
#include "server/bodies/training.hpp"
