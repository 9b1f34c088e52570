#pragma once

// A server's settings as one value: filled in the builder, kept whole by the server and
// read, never written, by its connections. Defaults come from limits.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/access.hpp"
#include "core/handler.hpp"
#include "core/net/transport.hpp"
#include "core/runtime/asio.hpp"
#include "core/runtime/limits.hpp"
#include "core/runtime/runtime.hpp"
#include "http/response.hpp"

namespace quarn::metrics {
class Recorder;
}

namespace quarn::core {

// A server's WebSocket sessions (the runner's --ws-* options).
struct WebSocketSettings {
    // The largest message a client may send, compressed or not; a larger one closes the
    // session with 1009.
    std::uint64_t max_message = limits::kWebSocketMaxMessage;
    // Messages received that the application has not taken yet; while this many wait, the
    // session reads no more of the client.
    std::size_t max_queue = limits::kWebSocketQueueMessages;
    // A ping every `ping_interval` (zero: none); a client that has not answered it within
    // `ping_timeout` (zero: no limit) is closed with 1011.
    std::chrono::steady_clock::duration ping_interval = limits::kWebSocketPingInterval;
    std::chrono::steady_clock::duration ping_timeout = limits::kWebSocketPingTimeout;
    // Whether permessage-deflate is agreed when a client offers it.
    bool per_message_deflate = true;
};

// What each connection does the same whatever its protocol: how long it waits on its
// client (HTTP/2 takes the keep-alive wait as its idle limit), the access log, the headers
// of every response, and the sessions an upgrade starts.
struct ConnectionSettings {
    std::chrono::steady_clock::duration keep_alive = limits::kKeepAliveTimeout;
    std::chrono::steady_clock::duration request_head = limits::kRequestHeadTimeout;
    std::chrono::steady_clock::duration request_body = limits::kRequestBodyTimeout;
    // One line per request (access.hpp); null: none.
    std::shared_ptr<const AccessLog> access_log;
    // What the scope's path starts with (the runner's --root-path); access lines show it.
    std::string root_path;
    // Written at the top of every response head but a 101's (the runner's --header); null:
    // none.
    std::shared_ptr<const std::vector<http::Header>> default_headers;
    WebSocketSettings websocket;
    // Where requests, connections and bytes are counted (it outlives the server); null:
    // nowhere, at the cost of one test per event.
    metrics::Recorder* recorder = nullptr;
};

struct ServerConfig {
    tcp::endpoint addr{asio::ip::address_v4::any(), 8000};
    std::size_t workers = Runtime::default_workers();
    int backlog = limits::kListenBacklog;  // for a socket bound here, not an adopted one
    std::size_t max_connections = limits::kMaxConnections;
    // Beyond this many open connections, or with this many requests under way, requests
    // are answered 503; 0: no limit.
    std::size_t limit_concurrency = 0;
    bool tcp_nodelay = true;
    // HTTP/2 with prior knowledge on plain TCP (over TLS the client's ALPN decides).
    bool http2 = false;
    RoutingPolicy routing;
    // Longer request bodies are answered with 413; 0: no limit.
    std::uint64_t max_request_body = limits::kMaxRequestBodyBytes;
    std::chrono::steady_clock::duration drain_timeout = limits::kDrainTimeout;
    // On shutdown, close idle connections at once, let busy ones finish their current
    // response (HTTP/2: GOAWAY, open streams finish) and return as soon as none is left,
    // after drain_timeout at the latest. Off: the drain time is waited in full.
    bool graceful_drain = false;
    ConnectionSettings connection;
    // The runner's --limit-max-requests: the request that makes this many runs the server's
    // on_request_limit (by default the server stops, as on a signal); 0: no limit.
    std::uint64_t limit_max_requests = 0;
    // A pipe or socket to a supervisor that gets one byte a second from the thread serving
    // connections, proof that it turns; -1: none. Not owned.
    int heartbeat_fd = -1;
    // TLS on every connection (see tls.hpp); null: plain TCP.
    std::shared_ptr<ssl::context> tls;
};

}  // namespace quarn::core
