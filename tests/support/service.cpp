// The application of service.hpp, and exchange_connection() of exchange.hpp.

#include "support/service.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/channel_body.hpp"
#include "core/http1/http1.hpp"
#include "core/http2/http2.hpp"
#include "core/runtime/limits.hpp"
#include "core/service.hpp"
#include "support/socket_pair.hpp"

namespace quarn::support {
namespace {

namespace asio = boost::asio;

// A body of `count` chunks of `size` bytes, produced as the connection pulls.
class CountedBody final : public core::BodyStream {
public:
    // Each call to poll() hands out one chunk of size_ bytes of 'z' until left_ reaches zero, then
    // End. For example, CountedBody(2, 4096) yields two 4096-byte chunks and then End: 8192 bytes
    // in all, with no total declared in advance.
    CountedBody(std::size_t count, std::size_t size) : left_(count), size_(size) {}
    Poll poll() override {
        if (left_ == 0) return {Poll::End, {}};
        --left_;
        return {Poll::Chunk, http::Bytes::from_string(std::string(size_, 'z'))};
    }
    // poll() always has a chunk or the end ready, so there is never anything to wait for.
    core::Task<void> ready() override { co_return; }

private:
    std::size_t left_;
    std::size_t size_;
};

}  // namespace

// Connect is skipped, Text comes back as Text, and every other message kind comes back as Binary.
// Each Disconnect is counted in `seen`, and in `*disconnects` when a counter is given.
core::Task<void> echo_messages(core::Receiver<core::WsEvent> events,
                               core::Sender<core::WsFrame> frames,
                               std::shared_ptr<int> disconnects) {
    int seen = 0;
    while (auto event = co_await events.receive()) {
        if (event->kind == core::WsEvent::Disconnect) {
            ++seen;
            if (disconnects) ++*disconnects;
            continue;  // nothing may follow; the loop ends when the session lets go
        }
        // Any event after a Disconnect (seen > 0) aborts the process.
        if (seen > 0) {
            std::fprintf(stderr, "an event after the disconnect\n");
            std::abort();
        }
        if (event->kind == core::WsEvent::Connect) continue;
        const auto kind =
            event->kind == core::WsEvent::Text ? core::WsFrame::Text : core::WsFrame::Binary;
        // Waits until the frame queue has room, so the try_send below never meets a full queue and
        // no echoed message is dropped.
        while (!frames.has_room())
            co_await frames.room();
        frames.try_send(core::WsFrame{kind, std::move(event->data), 0});
    }
    // Zero disconnects aborts too, as well as two or more.
    if (seen != 1) {
        std::fprintf(stderr, "%d disconnect events\n", seen);
        std::abort();
    }
}

void start_websocket(core::UpgradedConnection connection,
                     std::optional<core::DeflateAgreement> deflate) {
    auto executor = connection.stream.get_executor();
    // Two queues, each bounded by both a message count and a byte total: events flow from the
    // session to echo_messages, frames from echo_messages to the session.
    auto [events_tx, events_rx] = core::make_channel<core::WsEvent>(
        core::limits::kWebSocketQueueMessages, core::limits::kWebSocketQueueBytes);
    auto [frames_tx, frames_rx] = core::make_channel<core::WsFrame>(
        core::limits::kWebSocketQueueMessages, core::limits::kWebSocketQueueBytes);
    // No `disconnects` counter is passed here, so the one-disconnect rule is enforced by the abort
    // alone.
    asio::co_spawn(executor, echo_messages(std::move(events_rx), std::move(frames_tx)),
                   asio::detached);
    asio::co_spawn(executor,
                   core::run_websocket_session(std::move(connection), std::move(events_tx),
                                               std::move(frames_rx), deflate),
                   asio::detached);
}

namespace {

class Handler final : public core::RequestHandler {
public:
    core::Task<core::Response> handle(core::Request& request, http::Method, std::string_view path,
                                      const router::Params&,
                                      const std::optional<core::tcp::endpoint>&,
                                      const std::optional<core::tcp::endpoint>&) override {
        // This is a prefix match, so any path starting with "/echo" takes this branch.
        if (path.starts_with("/echo")) {
            std::string body;
            for (;;) {
                core::BodyPiece piece = co_await request.body->read();
                if (piece.error) co_return text_response(400, piece.error.message());
                body.append(piece.data);
                if (piece.end) break;
            }
            co_return text_response(200, std::move(body));
        }
        if (path.starts_with("/fed")) {
            const auto executor = co_await asio::this_coro::executor;
            // The body's bytes arrive through source.chunks, a queue of at most
            // kRequestBodyQueueChunks chunks, once start() has been called.
            core::BodySource source =
                request.body->feed(executor, core::limits::kRequestBodyQueueChunks);
            source.start();
            std::size_t bytes = 0;
            while (auto chunk = co_await source.chunks.receive()) {
                bytes += chunk->data.size();
                // The last chunk's data is counted before the loop stops at the end or a failure.
                // If the queue closes first, the count so far is the answer.
                if (chunk->end || chunk->failed) break;
            }
            co_return text_response(200, std::to_string(bytes));
        }
        if (path.starts_with("/stream/")) {
            std::size_t n = 0;
            // Parses the digits after "/stream/" (8 characters); with no digits, n stays 0. For
            // example, /stream/70 gives 70 % 64 = 6 chunks of 4096 bytes, 24576 bytes in all.
            std::from_chars(path.data() + 8, path.data() + path.size(), n);
            core::Response r;
            r.body = std::make_unique<CountedBody>(n % 64, 4096);
            co_return r;
        }
        if (path.starts_with("/status/")) {
            // Any status, with a declared length that may not match the body.
            unsigned status = 200;
            // Unparsed digits leave the status at 200. The cast keeps only the low 16 bits:
            // /status/65736 answers 200.
            std::from_chars(path.data() + 8, path.data() + path.size(), status);
            core::Response r = text_response(static_cast<std::uint16_t>(status), "body");
            for (const auto& h : request.head.headers) {
                // substr(8) strips "x-reply-", so "x-reply-content-length: 3" comes back as
                // "content-length: 3". The match is case-sensitive.
                if (h.name.starts_with("x-reply-"))
                    r.head.headers.push_back({h.name.substr(8), h.value});
            }
            co_return r;
        }
        // All three conditions must hold; otherwise the request falls through to 200 "ok".
        if (path.starts_with("/ws") && request.head.wants_websocket() && request.upgrade) {
            const std::string_view key = request.head.header("sec-websocket-key").value_or("");
            core::Response r;
            r.head.status = 101;
            r.head.headers = {{"upgrade", "websocket"},
                              {"connection", "upgrade"},
                              {"sec-websocket-accept", core::websocket_accept(key)}};
            // The extensions header is sent only when negotiation agrees. The same agreement is
            // captured by the callback and passed to the session.
            auto deflate = core::negotiate_deflate(request.head.headers);
            if (deflate)
                r.head.headers.push_back({"sec-websocket-extensions", deflate->response()});
            request.upgrade->on_upgrade(
                [deflate](std::expected<core::UpgradedConnection, core::error_code> connection) {
                    // If the upgrade yields an error instead of a connection, no session is
                    // started.
                    if (connection) start_websocket(std::move(*connection), deflate);
                });
            co_return r;
        }
        co_return text_response(200, "ok");
    }
};

}  // namespace

core::Task<core::error_code> serve_connection(core::Transport& socket, ConnectionOptions options) {
    // The router and handler are built once per process and shared by every connection. The router
    // is frozen with no routes, and everything_to_handler sends every request to Handler
    // regardless.
    static const auto router = [] {
        auto r = std::make_shared<router::Router>();
        r->freeze();
        return std::shared_ptr<const router::Router>(r);
    }();
    static const auto handler = std::make_shared<Handler>();
    core::RoutingPolicy policy;
    policy.everything_to_handler = true;
    core::QuarnService service(core::tcp::endpoint(asio::ip::address_v4::loopback(), 40000),
                               std::nullopt, router, handler, policy);
    // Every argument given and awaited into a variable, as the server does: g++ 12
    // mishandles default arguments and co_await inside a larger expression.
    const core::ConnectionSettings settings;
    core::error_code ec;
    // Any protocol other than http2 is served as HTTP/1.
    if (options.protocol == Protocol::http2) {
        ec = co_await core::serve_http2(socket, service, options.max_request_body, nullptr,
                                        settings);
    } else {
        ec = co_await core::serve_http1(socket, service, options.max_request_body, nullptr, nullptr,
                                        settings);
    }
    // The protocol code's error is returned unchanged; exchange() rethrows exceptions and closes
    // the transport once this task ends.
    co_return ec;
}

Exchange exchange_connection(const std::vector<std::vector<std::string_view>>& flights,
                             ConnectionOptions options) {
    // The options are copied into the lambda, so every connection that exchange() serves gets the
    // same settings.
    return exchange(
        flights, [options](core::Transport& socket) { return serve_connection(socket, options); });
}

// Sets a content type and a complete body; no content-length header is added here.
core::Response text_response(std::uint16_t status, std::string body) {
    core::Response r;
    r.head.status = status;
    r.head.headers.push_back({"content-type", "text/plain"});
    r.body = std::make_unique<core::FullBody>(http::Bytes::from_string(std::move(body)));
    return r;
}

}  // namespace quarn::support
