#pragma once

// The node's HTTP transport and the answers built on it: request and response types, layers, the
// listener and server, request bodies, event streams, relayed answers and the web files.
#include "server/http/body.hpp"
#include "server/http/content_type.hpp"
#include "server/http/fields.hpp"
#include "server/http/layer.hpp"
#include "server/http/listener.hpp"
#include "server/http/relay.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/server.hpp"
#include "server/http/sse.hpp"
#include "server/http/static_files.hpp"
#include "server/http/web_assets.hpp"
#include "server/http/web_dir.hpp"
