// A native server for end-to-end tests and benchmarks: the real Server with a native
// handler, so the network layer can be driven by real clients without Python.
//
//   quarn_test_server [--host H] [--port P] [--fd N] [--threads N] [--max-connections N]
//                     [--drain-ms N] [--http2] [--limit-request-body N] [--log DIRECTIVES]
//                     [--keep-alive-ms N] [--head-timeout-ms N] [--body-timeout-ms N]
//
// Routes:
//   GET  /hello                 200 "hello" (a whole body)
//   POST /echo                  the request body back, read piece by piece
//   POST /fed[?delay_ms=N][&early=1]  the body fed to a thread of its own, which reads a chunk
//                               every N ms: "chunks=<n> bytes=<n> adler32=<n>
//                               <complete|failed|cut>"; with early=1 the response starts before the
//                               body is read
//   GET  /stream/{n}            n chunks "chunk-<i>\n" produced on another thread
//   GET  /aborted/{n}           n such chunks, then the producer aborts the body
//   GET  /endless               chunks until the client goes; /produced tells how many
//   GET  /produced              how many /endless chunks were produced so far
//   GET  /calls                 how many requests reached the handler before this one
//   GET  /info/{a}/{rest:path}  what the handler was given, one "key=value" per line
//   GET  /upgrade               101, then echoes raw bytes on the upgraded connection

#include <boost/asio/write.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "core/channel_body.hpp"
#include "core/runtime/limits.hpp"
#include "core/server/server.hpp"
#include "core/service.hpp"
#include "log/logging.hpp"
#include "support/service.hpp"

namespace core = quarn::core;
namespace http = quarn::http;
using core::Task;

namespace {

std::atomic<std::uint64_t> g_endless_produced{0};
std::atomic<std::uint64_t> g_calls{0};

using quarn::support::text_response;

// Produces `count` chunks (0: until the client is gone) on a thread of its own; with
// `abort`, aborts the body after them instead of ending it.
core::Response streamed(std::uint64_t count, bool endless, bool abort = false) {
    auto [sender, receiver] = core::make_channel<core::BodyPart>(16);
    std::thread([sender = std::move(sender), count, endless, abort]() mutable {
        for (std::uint64_t i = 0; endless || i < count; ++i) {
            if (!sender.send_blocking(core::BodyPart{
                    http::Bytes::from_string("chunk-" + std::to_string(i) + "\n")})) {
                break;  // the client is gone
            }
            if (endless) g_endless_produced.fetch_add(1);
        }
        if (abort) sender.abort();
    }).detach();
    core::Response r;
    r.head.headers.push_back({"content-type", "text/plain"});
    r.body = std::make_unique<core::ChannelBody>(std::move(receiver));
    return r;
}

Task<void> echo_raw(core::UpgradedConnection conn) {
    core::error_code ec;
    if (!conn.leftover.empty()) {
        co_await boost::asio::async_write(
            conn.stream, boost::asio::buffer(conn.leftover),
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    std::array<char, 4096> buf;
    while (!ec) {
        const std::size_t n = co_await conn.stream.async_read_some(
            boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) break;
        co_await boost::asio::async_write(
            conn.stream, boost::asio::buffer(buf.data(), n),
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

// Reads a fed body on a thread of its own, as a consumer on another thread would.
std::string consume_fed_body(core::BodySource source, int delay_ms) {
    source.start();
    std::uint64_t chunks = 0, bytes = 0;
    std::uint32_t a = 1, b = 0;  // Adler-32
    std::string outcome = "cut";
    while (auto chunk = source.chunks.receive_blocking()) {
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ++chunks;
        bytes += chunk->data.size();
        for (unsigned char c : chunk->data) {
            a = (a + c) % 65521;
            b = (b + a) % 65521;
        }
        if (chunk->failed) {
            outcome = "failed";
            break;
        }
        if (chunk->end) {
            outcome = "complete";
            break;
        }
    }
    return "chunks=" + std::to_string(chunks) + " bytes=" + std::to_string(bytes) +
           " adler32=" + std::to_string((b << 16) | a) + " " + outcome;
}

class TestHandler final : public core::RequestHandler {
public:
    Task<core::Response> handle(core::Request& request, http::Method method, std::string_view path,
                                const quarn::router::Params& params,
                                const std::optional<core::tcp::endpoint>& remote,
                                const std::optional<core::tcp::endpoint>& local) override {
        const std::uint64_t calls = g_calls.fetch_add(1);
        if (path == "/hello") co_return text_response(200, "hello");
        if (path == "/calls") co_return text_response(200, std::to_string(calls));
        if (path == "/echo") {
            std::string body;
            for (;;) {
                core::BodyPiece piece = co_await request.body->read();
                if (piece.error) co_return text_response(400, "body error: " + piece.error.message());
                body.append(piece.data);
                if (piece.end) break;
            }
            co_return text_response(200, std::move(body));
        }
        if (path == "/fed") {
            int delay_ms = 0;
            if (auto q = request.head.target.find("delay_ms="); q != std::string::npos) {
                const auto digits = std::string_view(request.head.target).substr(q + 9);
                std::from_chars(digits.data(), digits.data() + digits.size(), delay_ms);
            }
            const auto executor = co_await boost::asio::this_coro::executor;
            core::BodySource source =
                request.body->feed(executor, core::limits::kRequestBodyQueueChunks);
            if (request.head.target.find("early=1") != std::string::npos) {
                // The response starts before the body is read; the outcome is its body.
                auto [tx, rx] = core::make_channel<core::BodyPart>(1);
                std::thread([source = std::move(source), tx = std::move(tx), delay_ms]() mutable {
                    tx.send_blocking(core::BodyPart{
                        http::Bytes::from_string(consume_fed_body(std::move(source), delay_ms))});
                }).detach();
                core::Response r;
                r.head.headers.push_back({"content-type", "text/plain"});
                r.body = std::make_unique<core::ChannelBody>(std::move(rx));
                co_return r;
            }
            auto [tx, rx] = core::make_channel<std::string>(1);
            std::thread([source = std::move(source), tx = std::move(tx), delay_ms]() mutable {
                tx.send_blocking(consume_fed_body(std::move(source), delay_ms));
            }).detach();
            std::optional<std::string> result = co_await rx.receive();
            co_return text_response(200, result ? std::move(*result) : "no result");
        }
        if (path.starts_with("/stream/")) {
            std::uint64_t n = 0;
            const auto digits = path.substr(8);
            std::from_chars(digits.data(), digits.data() + digits.size(), n);
            co_return streamed(n, false);
        }
        if (path.starts_with("/aborted/")) {
            std::uint64_t n = 0;
            const auto digits = path.substr(9);
            std::from_chars(digits.data(), digits.data() + digits.size(), n);
            co_return streamed(n, false, true);
        }
        if (path == "/endless") co_return streamed(0, true);
        if (path == "/produced") co_return text_response(200, std::to_string(g_endless_produced.load()));
        if (path == "/upgrade" && request.upgrade) {
            request.upgrade->on_upgrade(
                [](std::expected<core::UpgradedConnection, core::error_code> c) {
                    if (!c) return;
                    auto executor = c->stream.get_executor();
                    boost::asio::co_spawn(executor, echo_raw(std::move(*c)), boost::asio::detached);
                });
            core::Response r;
            r.head.status = 101;
            r.head.headers.push_back({"connection", "upgrade"});
            r.head.headers.push_back({"upgrade", "echo"});
            co_return r;
        }
        const std::string normalised = quarn::router::normalize_path(path);
        std::string out = "method=" + std::string(http::name(method)) + "\n";
        out += "raw_method=" + request.head.method + "\n";
        out += "path=" + std::string(path) + "\n";
        out += "target=" + request.head.target + "\n";
        for (const auto& p : params) {
            out += "param:" + p.name + "=" + std::string(p.value(normalised)) + "@" +
                   std::to_string(p.start) + "\n";
        }
        out += "remote=" + (remote ? core::endpoint_text(*remote) : "") + "\n";
        out += "local=" + (local ? core::endpoint_text(*local) : "") + "\n";
        co_return text_response(200, std::move(out));
    }
};

}  // namespace

int main(int argc, char** argv) {
    auto builder = core::Server::builder();
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (arg == "--host")
            host = value();
        else if (arg == "--port")
            port = static_cast<unsigned short>(std::stoi(value()));
        else if (arg == "--fd")
            builder.listener(std::stoi(value()));
        else if (arg == "--threads")
            builder.worker_threads(std::stoul(value()));
        else if (arg == "--max-connections")
            builder.config.max_connections = std::stoul(value());
        else if (arg == "--drain-ms")
            builder.config.drain_timeout = std::chrono::milliseconds(std::stol(value()));
        else if (arg == "--keep-alive-ms")
            builder.config.connection.keep_alive = std::chrono::milliseconds(std::stol(value()));
        else if (arg == "--head-timeout-ms")
            builder.config.connection.request_head = std::chrono::milliseconds(std::stol(value()));
        else if (arg == "--body-timeout-ms")
            builder.config.connection.request_body = std::chrono::milliseconds(std::stol(value()));
        else if (arg == "--graceful")
            builder.config.graceful_drain = true;
        else if (arg == "--http2")
            builder.config.http2 = true;
        else if (arg == "--limit-request-body")
            builder.config.max_request_body = std::stoull(value());
        else if (arg == "--log")
            quarn::log::install(value());
        else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    builder.config.addr = core::tcp::endpoint(boost::asio::ip::make_address(host), port);

    auto router = std::make_shared<quarn::router::Router>();
    std::uint32_t id = 1;
    for (const char* route : {"/hello", "/stream/{n}", "/aborted/{n}", "/endless", "/produced",
                              "/calls", "/info/{a}/{rest:path}", "/upgrade"}) {
        (void)router->add_route(http::Method::Get, route, id++);
    }
    (void)router->add_route(http::Method::Post, "/echo", id++);
    (void)router->add_route(http::Method::Post, "/fed", id++);
    (void)router->add_route(http::Method::Get, "/info/{a}/{rest:path}", id++);
    router->freeze();

    const std::size_t workers = builder.config.workers;
    auto server = builder.build_with_router_and_handler(router, std::make_shared<TestHandler>());
    core::Runtime runtime(workers);
    auto result = server.run(runtime);
    runtime.shutdown();
    if (!result) {
        std::cerr << "Server error: " << result.error().message << "\n";
        return 1;
    }
    return 0;
}
