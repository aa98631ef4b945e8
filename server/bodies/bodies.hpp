#pragma once

// The request body records of the HTTP API, one header per route family. A handler takes its body
// in one line: `auto body = api::json_body<bodies::SendBody>(request);`.
#include "server/bodies/chat.hpp"
