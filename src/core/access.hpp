#pragma once

// Access log lines in uvicorn's format, so that what reads uvicorn's logs reads these:
//   INFO:     127.0.0.1:54321 - "GET /items/5?q=1 HTTP/1.1" 200 OK
// and for WebSocket handshakes:
//   INFO:     127.0.0.1:54321 - "WebSocket /chat?room=1" [accepted]
//   INFO:     127.0.0.1:54321 - "WebSocket /chat?room=1" 403

#include <optional>
#include <string>

#include "core/handler.hpp"
#include "core/runtime/asio.hpp"

namespace quarn::core {

// Everything up to the status, made while the request head is still at hand: the client
// as "host:port", the path percent-decoded then quoted again as Python's
// urllib.parse.quote does, after the root path (the scope's path starts with it), the query
// as received. A WebSocket handshake's line names no method or version.
std::string access_line_start(const std::optional<tcp::endpoint>& client, const RequestHead& head,
                              std::string_view root_path = {});

// Adds the status and its phrase and hands the line to the access log's writer. A WebSocket
// handshake's line (`websocket`) ends in "[accepted]" for a 101, else in the bare status.
void access_line_finish(std::string& line, unsigned status, bool websocket = false);

}  // namespace quarn::core
