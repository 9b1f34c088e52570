#pragma once

// The access log: one line per request. By default uvicorn's line, so that what reads
// uvicorn's logs reads these:
//   INFO:     127.0.0.1:54321 - "GET /items/5?q=1 HTTP/1.1" 200 OK
// and for WebSocket handshakes:
//   INFO:     127.0.0.1:54321 - "WebSocket /chat?room=1" [accepted]
//   INFO:     127.0.0.1:54321 - "WebSocket /chat?room=1" 403
// Or a template's line, or a JSON object, or an entry handed to a sink (Python's logging).

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/handler.hpp"
#include "core/runtime/asio.hpp"
#include "http/response.hpp"
#include "log/access_format.hpp"

namespace quarn::core {

// A server's access log, shared read-only by its connections.
struct AccessLog {
    // Each line from this template; null: uvicorn's line.
    std::shared_ptr<const log::access::Format> format;
    // One JSON object per line instead.
    bool json = false;
    // Where finished entries go; null: the native writer, on standard output.
    std::shared_ptr<log::access::Sink> sink;
    // What the scope's path starts with (access lines show it).
    std::string root_path;

    // uvicorn's line from the native writer: made at the request's start and written at the
    // response's, as uvicorn writes it. Every other line is written when the response has
    // ended, with the bytes sent and the time it took.
    bool uvicorn_line() const noexcept { return !format && !json && !sink; }
};

// One request's line, from its head to the end of its response. Connections begin it
// with the request, give it the response's status and the body bytes as they go out, and
// end it; ended (or destroyed) with a status, it is written.
class AccessRecord {
public:
    AccessRecord() = default;
    AccessRecord(std::shared_ptr<const AccessLog> log, const std::optional<tcp::endpoint>& client,
                 const RequestHead& head);
    AccessRecord(AccessRecord&& other) noexcept;
    AccessRecord& operator=(AccessRecord&& other) noexcept;
    ~AccessRecord() { end(); }

    explicit operator bool() const noexcept { return log_ != nullptr; }

    // The response starts with `status` and `headers`. A WebSocket handshake's line says
    // whether the application accepted (101) and is written now.
    void respond(unsigned status, std::span<const http::Header> headers = {},
                 bool websocket = false);
    void sent(std::uint64_t body_bytes) noexcept {
        if (entry_) entry_->bytes += body_bytes;
    }
    // The response is over: the line is written (once; none without a status).
    void end() noexcept;
    // No line for this request.
    void drop() noexcept { log_.reset(); }

private:
    std::shared_ptr<const AccessLog> log_;
    std::string line_;  // uvicorn's line, up to the status
    std::unique_ptr<log::access::Entry> entry_;
    std::chrono::steady_clock::time_point started_;
    bool responded_ = false;
};

}  // namespace quarn::core
