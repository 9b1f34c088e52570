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

#include "core/net/transport.hpp"
#include "core/runtime/asio.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/drain.hpp"
#include "http/bytes.hpp"
#include "http/method.hpp"
#include "http/response.hpp"
#include "router/params.hpp"

namespace quarn::core {

struct TlsInfo;

struct RequestHead {
    std::string method;                  // as received, e.g. "GET" or "PROPFIND"
    std::string target;                  // request target as received: path and query
    unsigned version = 11;               // 10, 11 or 20
    bool secure = false;                 // arrived over TLS
    std::shared_ptr<const TlsInfo> tls;  // the connection's TLS, when secure
    std::vector<http::Header> headers;   // in order, names as received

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

// One piece of a request body on its way to a consumer on another thread.
struct BodyChunk {
    std::string data;
    bool end = false;     // the body is complete (or over, when failed) with this chunk
    bool failed = false;  // the body will not complete: the client went or sent too much
};

// The consumer's side of a fed body: the chunks, and how to ask for them. Nothing is read
// before the first start() (so a client waiting for "100 Continue" gets it only then); the
// channel ends without an end chunk when the connection stops reading (the response is over
// or the connection is gone).
struct BodySource {
    Receiver<BodyChunk> chunks;
    std::function<void()> start;  // any thread, any number of times
};

class BodyFeed;

// The request body as it arrives, read piece by piece. Reads run on the connection's own
// executor, so a handler reads it from the task the connection awaits, or hands it over
// with feed().
class RequestBody {
public:
    virtual ~RequestBody();
    virtual Task<BodyPiece> read() = 0;
    // The declared length, when the request has one.
    virtual std::optional<std::uint64_t> content_length() const noexcept = 0;
    // The size of the rest of the body when all of it has arrived already: read() then never
    // waits for the client. Nullopt when some of it is still to come (or unknown).
    virtual std::optional<std::uint64_t> arrived() const noexcept { return std::nullopt; }

    // On the connection's executor, at most once: the rest of the body goes to a consumer on
    // another thread, read only while fewer than `capacity` chunks wait for it. `on_failure`
    // runs on the connection's executor if the body fails.
    BodySource feed(const asio::any_io_executor& executor, std::size_t capacity,
                    std::function<void()> on_failure = {});
    // Whether a feed may still read: it exists and has neither finished nor been stopped.
    bool feeding() const noexcept;
    // Whether a feed was ever set up: without one, stop_feed() has nothing to wait for.
    bool has_feed() const noexcept { return feed_ != nullptr; }
    // Whether the consumer of a feed has asked for the body.
    bool feed_started() const noexcept;
    // The error a feed's read ended with, if any.
    error_code feed_error() const noexcept;
    // The connection, once nobody may read on: no read of the feed starts after this.
    void halt_feed() noexcept;
    // Completes once the feed reads no more: it finished, or was halted and has no read in
    // flight. Only then may the owner read the body itself or destroy it.
    Task<void> feed_settled();
    // halt_feed(), then feed_settled().
    Task<void> stop_feed();

private:
    std::shared_ptr<BodyFeed> feed_;
};

class BodyFile;

// The response body, pulled by the connection as the client takes it. Back-pressure comes
// for free: nothing is pulled while a write is pending. An Aborted body stops short: the
// client must not take what it got for a whole response, so the connection does not end
// it normally (HTTP/1.1 closes, HTTP/2 resets the stream). A File piece is the whole of an
// open file, sent from the file by the connection.
class BodyStream {
public:
    struct Poll {
        enum State { Pending, Chunk, File, End, Aborted } state = Pending;
        http::Bytes chunk;
        std::shared_ptr<const BodyFile> file{};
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
    // False for the server's own answer to a WebSocket handshake the application failed to
    // answer: like uvicorn, the access log has no line for it.
    bool access_logged = true;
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

// A response built natively as the handler's response type: the whole body as one chunk,
// none for a status that carries none. A status outside 100..999 or an invalid header
// name or value turns it into a plain 500 "Internal Server Error" without headers.
Response native_response(http::HttpResponse response);

struct UpgradedConnection {
    Transport stream;
    std::string leftover;  // bytes the client sent after the upgrade request
    // Held while the session lasts, so that the server counts the connection as open.
    std::shared_ptr<void> slot;
    // Null when the server does not shut down gracefully.
    std::shared_ptr<Drain> drain;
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
    // The handler id of the route the service matched, if any: the metrics' route label.
    std::optional<std::uint32_t> route;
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
