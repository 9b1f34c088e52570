#pragma once

// The application the connection targets serve: a native handler on the connection's own
// thread that reads, feeds, echoes and streams bodies and answers with odd heads, chosen
// by the request path, so that fuzzed requests reach every way a response is produced.

#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "core/channel_body.hpp"
#include "core/runtime/limits.hpp"
#include "core/service.hpp"

namespace quarn::fuzz {

namespace asio = boost::asio;
namespace core = quarn::core;

inline core::Response answer(std::uint16_t status, std::string body) {
    core::Response r;
    r.head.status = status;
    r.head.headers.push_back({"content-type", "text/plain"});
    r.body = std::make_unique<core::FullBody>(http::Bytes::from_string(std::move(body)));
    return r;
}

// A body of `count` chunks of `size` bytes, produced as the connection pulls.
class CountedBody final : public core::BodyStream {
public:
    CountedBody(std::size_t count, std::size_t size) : left_(count), size_(size) {}
    Poll poll() override {
        if (left_ == 0) return {Poll::End, {}};
        --left_;
        return {Poll::Chunk, http::Bytes::from_string(std::string(size_, 'z'))};
    }
    core::Task<void> ready() override { co_return; }

private:
    std::size_t left_;
    std::size_t size_;
};

class FuzzHandler final : public core::RequestHandler {
public:
    core::Task<core::Response> handle(core::Request& request, http::Method, std::string_view path,
                                      const router::Params&,
                                      const std::optional<core::tcp::endpoint>&,
                                      const std::optional<core::tcp::endpoint>&) override {
        if (path.starts_with("/echo")) {
            std::string body;
            for (;;) {
                core::BodyPiece piece = co_await request.body->read();
                if (piece.error) co_return answer(400, piece.error.message());
                body.append(piece.data);
                if (piece.end) break;
            }
            co_return answer(200, std::move(body));
        }
        if (path.starts_with("/fed")) {
            const auto executor = co_await asio::this_coro::executor;
            core::BodySource source =
                request.body->feed(executor, core::limits::kRequestBodyQueueChunks);
            source.start();
            std::size_t bytes = 0;
            while (auto chunk = co_await source.chunks.receive()) {
                bytes += chunk->data.size();
                if (chunk->end || chunk->failed) break;
            }
            co_return answer(200, std::to_string(bytes));
        }
        if (path.starts_with("/stream/")) {
            std::size_t n = 0;
            std::from_chars(path.data() + 8, path.data() + path.size(), n);
            core::Response r;
            r.body = std::make_unique<CountedBody>(n % 64, 4096);
            co_return r;
        }
        if (path.starts_with("/status/")) {
            // Any status, with a declared length that may not match the body.
            unsigned status = 200;
            std::from_chars(path.data() + 8, path.data() + path.size(), status);
            core::Response r = answer(static_cast<std::uint16_t>(status), "body");
            for (const auto& h : request.head.headers) {
                if (h.name.starts_with("x-reply-"))
                    r.head.headers.push_back({h.name.substr(8), h.value});
            }
            co_return r;
        }
        co_return answer(200, "ok");
    }
};

// A service like one connection's, every request going to the handler.
inline core::QuarnService make_service() {
    static const auto router = [] {
        auto r = std::make_shared<router::Router>();
        r->freeze();
        return std::shared_ptr<const router::Router>(r);
    }();
    static const auto handler = std::make_shared<FuzzHandler>();
    core::RoutingPolicy policy;
    policy.everything_to_handler = true;
    return core::QuarnService(core::tcp::endpoint(asio::ip::address_v4::loopback(), 40000),
                              std::nullopt, router, handler, policy);
}

}  // namespace quarn::fuzz
