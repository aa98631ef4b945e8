#pragma once

// The records that chats are made of, as the store, sync, the trash, the turn and the HTTP API
// exchange them: messages and tool events, chats and their digests, the events of a streamed turn
// with their event-stream frames, and message attachments.
#include "core/records/attachment.hpp"
#include "core/records/message.hpp"
#include "core/records/session.hpp"
#include "core/records/turn_event.hpp"
