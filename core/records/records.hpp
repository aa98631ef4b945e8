#pragma once

// The records that several subsystems exchange, each with its JSON readers and writers: messages
// and tool events, chats and their digests, the events of a streamed turn, message attachments,
// the sync wire records, the trash and its tombstones, default models, Google's token replies,
// local model files and their variants, this computer's description, the runtime parts and
// downloads, and the listings of team scans, MCP tools and runners.
#include "core/records/attachment.hpp"
#include "core/records/listings.hpp"
#include "core/records/local_model.hpp"
#include "core/records/machine.hpp"
#include "core/records/message.hpp"
#include "core/records/runtime_status.hpp"
#include "core/records/session.hpp"
#include "core/records/sync_wire.hpp"
#include "core/records/token_resp.hpp"
#include "core/records/trash.hpp"
#include "core/records/turn_event.hpp"
