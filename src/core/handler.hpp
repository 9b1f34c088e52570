#pragma once

// The contract between a connection and the request handler: what a handler receives for
// one request and what it gives back. Protocol-neutral: HTTP/1.1 and HTTP/2 connections
// both speak it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "http/bytes.hpp"
#include "http/method.hpp"
#include "http/protocol_response.hpp"
#include "http/response.hpp"
#include "router/params.hpp"

namespace quarn::core {

struct RequestHead {
    std::string method;                 // as received, e.g. "GET" or "PROPFIND"
    std::string target;                 // request target as received: path and query
    unsigned version = 11;              // 10, 11 or 20
    std::vector<http::Header> headers;  // in order, names as received

    // First value of `name` (ASCII case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const noexcept;

    // "Upgrade: websocket", any letter case.
    bool wants_websocket() const noexcept;
};

// Which requests without a route for their method still reach the handler. Native answers
// are only right where they are what the handler would answer itself.
struct RoutingPolicy {
    // The path has a route for another method, or the method is none of the nine: the
    // handler answers (an application's 405 with "allow", its CORS preflight).
    bool other_methods_to_handler = false;
    // Every request reaches the handler: it answers unknown paths its own way.
    bool everything_to_handler = false;
};

struct BodyPiece {
    std::string_view data;  // valid until the next read
    bool end = false;       // no more data follows
    error_code error;       // the read failed; the body is over
};

// The request body as it arrives, read piece by piece. Reads run on the connection's own
// executor, so a handler reads it from the task the connection awaits.
class RequestBody {
public:
    virtual ~RequestBody() = default;
    virtual Task<BodyPiece> read() = 0;
    // The declared length, when the request has one.
    virtual std::optional<std::uint64_t> content_length() const noexcept = 0;
};

// The response body, pulled by the connection as the client takes it. Back-pressure comes
// for free: nothing is pulled while a write is pending. An Aborted body stops short: the
// client must not take what it got for a whole response, so the connection does not end
// it normally (HTTP/1.1 closes, HTTP/2 resets the stream).
class BodyStream {
public:
    struct Poll {
        enum State { Pending, Chunk, End, Aborted } state = Pending;
        http::Bytes chunk;
    };
    virtual ~BodyStream() = default;
    // Never blocks.
    virtual Poll poll() = 0;
    // Completes once poll() would not return Pending.
    virtual Task<void> ready() = 0;
    // The exact total size when known before the first chunk.
    virtual std::optional<std::uint64_t> exact_size() const noexcept { return std::nullopt; }
};

struct ResponseHead {
    std::uint16_t status = 200;
    std::vector<http::Header> headers;
};

struct Response {
    ResponseHead head;
    std::unique_ptr<BodyStream> body;  // null: empty body
};

// A body that is one whole buffer.
class FullBody final : public BodyStream {
public:
    explicit FullBody(http::Bytes bytes) : bytes_(std::move(bytes)) {}
    Poll poll() override;
    Task<void> ready() override;
    std::optional<std::uint64_t> exact_size() const noexcept override { return bytes_.size(); }

private:
    http::Bytes bytes_;
    bool sent_ = false;
};

// A complete protocol response (the result of into_protocol_response) as the handler's
// response type: the same head, the whole body as one chunk.
Response box_full_response(http::ProtocolResponse response);

// into_protocol_response, then box_full_response.
Response native_response(http::HttpResponse response);

struct UpgradedConnection {
    tcp::socket socket;
    std::string leftover;  // bytes the client sent after the upgrade request
};

// The raw connection after a 101 answer. The connection completes it exactly once: with
// the socket after the 101 has gone out, or with an error when the answer was not a 101
// or the connection failed first.
class PendingUpgrade {
public:
    using Callback = std::move_only_function<void(std::expected<UpgradedConnection, error_code>)>;

    // Runs `callback` on completion (at once if already complete), on the thread that
    // completes it.
    void on_upgrade(Callback callback);

    void complete(UpgradedConnection connection);
    void fail(error_code error);
    ~PendingUpgrade();

private:
    void deliver(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    Callback callback_;
    std::optional<std::expected<UpgradedConnection, error_code>> result_;
};

struct Request {
    RequestHead head;
    RequestBody* body = nullptr;  // owned by the connection; valid until the response ends
    std::shared_ptr<PendingUpgrade> upgrade;  // null when the connection cannot upgrade
};

// One handler serves every matched request, from any worker thread, concurrently.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // Returns without doing work; the task never fails: every failure is a response.
    // `path` and `params` are borrowed for the call; `params` offsets refer to the
    // normalised path.
    virtual Task<Response> handle(Request& request, http::Method method, std::string_view path,
                                  const router::Params& params,
                                  const std::optional<tcp::endpoint>& remote,
                                  const std::optional<tcp::endpoint>& local) = 0;
};

}  // namespace quarn::core
