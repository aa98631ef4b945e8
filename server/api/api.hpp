#pragma once

// The API's JSON side of the server: JSON and error answers, JSON request bodies and query-string
// records, each read in one line of a handler.
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/frames.hpp"
#include "server/api/media_type.hpp"
#include "server/api/percent.hpp"
#include "server/api/query.hpp"
#include "server/api/rejection.hpp"
