#pragma once

// The application the connection fuzz targets and the in-process protocol tests serve: a
// native handler on the connection's own thread that reads, feeds, echoes and streams
// bodies, answers with odd heads, and echoes WebSocket messages, chosen by the request
// path, so that requests reach every way a response is produced.
//
//   /echo        the request body back, read piece by piece (200), or 400 with the error
//   /fed         the body fed to a consumer: its size in bytes
//   /stream/{n}  n % 64 chunks of 4096 "z", of unknown total length
//   /status/{n}  status n with the body "body"; each "x-reply-NAME: v" header comes back
//                as "NAME: v" (so that a test may declare its own content-length)
//   /ws          with an upgrade to WebSocket: 101, then every message echoed
//   anything else  200 "ok"
//
// serve_connection() is the one place that builds a connection's service and enters the
// protocol code, start_websocket() the one that starts a WebSocket session: when those
// interfaces change, only service.cpp changes.

#include <memory>
#include <optional>

#include "core/handler.hpp"
#include "core/net/transport.hpp"
#include "core/runtime/channel.hpp"
#include "core/websocket/permessage_deflate.hpp"
#include "core/websocket/websocket.hpp"
#include "support/exchange.hpp"

namespace quarn::support {

// A complete text/plain response.
core::Response text_response(std::uint16_t status, std::string body);

// Serves `socket` as one connection of a server whose every request goes to the handler.
core::Task<core::error_code> serve_connection(core::Transport& socket,
                                              ConnectionOptions options = {});

// The application of a WebSocket session: every message back as it came. A session must
// end its events with exactly one disconnect, and nothing after it (the process aborts
// otherwise); `disconnects` (when given) counts them for the caller.
core::Task<void> echo_messages(core::Receiver<core::WsEvent> events,
                               core::Sender<core::WsFrame> frames,
                               std::shared_ptr<int> disconnects = nullptr);

// Runs a WebSocket session over `connection` with echo_messages() as its application.
void start_websocket(core::UpgradedConnection connection,
                     std::optional<core::DeflateAgreement> deflate);

}  // namespace quarn::support
