// HTTP/1.1 connections: Beast parses requests; responses are framed and written here so
// that a body produced elsewhere can stream out chunk by chunk.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <tuple>

#include "core/access.hpp"
#include "core/body_file.hpp"
#include "core/http1/http1.hpp"
#include "core/http1/http1_parser.hpp"
#include "core/meter.hpp"
#include "core/net/transport.hpp"
#include "core/runtime/deadlines.hpp"
#include "core/runtime/errors.hpp"
#include "core/runtime/limits.hpp"
#include "core/runtime/signal.hpp"
#include "core/service.hpp"
#include "http/head.hpp"
#include "http/status.hpp"
#include "http/text.hpp"
#include "log/logging.hpp"

namespace quarn::core {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using http1::HeadAllocator;
using http1::Parser;

constexpr auto kAwait = asio::use_awaitable;

std::string_view sv(beast::string_view s) noexcept {
    return {s.data(), s.size()};
}

// Whether a request line Beast refused for its version names a well-formed one we do not
// speak (505), rather than being malformed (400: a bare LF after the version, say).
bool names_other_version(std::string_view head) noexcept {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    if (line.size() < 9 || line.find('\n') != std::string_view::npos) return false;
    const std::string_view v = line.substr(line.size() - 9);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.starts_with(" HTTP/") && digit(v[6]) && v[7] == '.' && digit(v[8]);
}

// A response head as HTTP/1.1 text: the status line, the fields, the empty line. The size is
// added up first, so that each piece is copied once into room made once (a connection's
// string keeps its room from response to response).
void write_head(std::string& out, std::uint16_t status, std::span<const http::Field> fields) {
    char digits[8];
    const auto [digits_end, ec] = std::to_chars(digits, digits + sizeof digits, status);
    const std::string_view code(digits, digits_end);
    const std::string_view phrase = http::reason_phrase(status);
    std::size_t size = 9 + code.size() + 1 + phrase.size() + 2 + 2;
    for (const http::Field& f : fields)
        size += f.name.size() + 2 + f.value.size() + 2;
    out.clear();
    out.resize_and_overwrite(size, [&](char* p, std::size_t) noexcept {
        const auto put = [&p](std::string_view text) {
            if (!text.empty()) std::memcpy(p, text.data(), text.size());
            p += text.size();
        };
        put("HTTP/1.1 ");
        put(code);
        put(" ");
        put(phrase);
        put("\r\n");
        for (const http::Field& f : fields) {
            put(f.name);
            put(": ");
            put(f.value);
            put("\r\n");
        }
        put("\r\n");
        return size;
    });
}

// Room to read into next: what the buffer has spare, at least 512 bytes, at most 64 KiB (as
// Beast's own reads size it).
asio::mutable_buffer read_space(beast::flat_buffer& buffer) {
    const std::size_t spare = buffer.capacity() - buffer.size();
    return buffer.prepare(std::clamp<std::size_t>(spare, 512, 64 * 1024));
}

// Cancels the socket's reads when a wait on the client has lasted too long.
class ClientWait {
public:
    explicit ClientWait(Transport& socket) : socket_(socket) {}
    ClientWait(const ClientWait&) = delete;  // the deadline holds its address
    ClientWait& operator=(const ClientWait&) = delete;
    void start(std::chrono::steady_clock::duration limit) {
        registration_.reset();
        auto executor = socket_.get_executor();
        registration_.emplace(
            Deadlines::of(executor).add(executor, Deadlines::Clock::now() + limit, [this] {
                expired_ = true;
                error_code ignored;
                socket_.cancel(ignored);
            }));
    }
    void stop() { registration_.reset(); }
    bool running() const noexcept { return registration_.has_value(); }
    bool expired() const noexcept { return expired_; }

private:
    Transport& socket_;
    std::optional<Deadlines::Registration> registration_;
    bool expired_ = false;
};

class Http1Body final : public RequestBody {
public:
    Http1Body(Transport& socket, beast::flat_buffer& buffer, Parser& parser,
              std::chrono::steady_clock::duration timeout)
        : socket_(socket), buffer_(buffer), parser_(parser), timeout_(timeout), wait_(socket) {
        if (auto cl = parser_.content_length()) length_ = *cl;
        const auto& req = parser_.get();
        awaiting_continue_ =
            req.version() >= 11 && http::iequals(sv(req[bhttp::field::expect]), "100-continue");
    }

    Task<BodyPiece> read() override {
        if (error_) co_return BodyPiece{{}, true, error_};
        if (parser_.is_done()) co_return BodyPiece{{}, true, {}};
        // The go-ahead is due with the first read, unless the response has begun.
        if (awaiting_continue_ && may_continue_) {
            awaiting_continue_ = false;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            error_code ec;
            continue_writing_ = true;
            co_await asio::async_write(socket_, asio::buffer(kContinue),
                                       asio::redirect_error(kAwait, ec));
            continue_writing_ = false;
            if (continue_written_) continue_written_->notify();
            if (ec) co_return fail(ec);
        }
        if (!chunk_) {
            chunk_ = std::make_unique<char[]>(limits::kBodyReadChunk);
            // Beast reads at most what the buffer has room for (at least 512 bytes): sized
            // for the head alone, a body would come in pieces of a few hundred bytes.
            buffer_.reserve(limits::kBodyReadChunk);
        }
        // What has arrived already is parsed in place; the socket is read only when that
        // gives nothing. (Beast's composed read would post its completion even then.)
        for (;;) {
            error_code ec;
            const std::size_t n =
                http1::parse_body(parser_, buffer_, chunk_.get(), limits::kBodyReadChunk, ec);
            if (ec) co_return fail(ec);
            if (n > 0 || parser_.is_done()) {
                co_return BodyPiece{{chunk_.get(), n}, parser_.is_done(), {}};
            }
            wait_.start(timeout_);
            const std::size_t got = co_await socket_.async_read_some(
                read_space(buffer_), asio::redirect_error(kAwait, ec));
            wait_.stop();
            buffer_.commit(got);
            if (wait_.expired()) ec = ConnectionError::request_timeout;
            if (ec == asio::error::eof) {
                ec = http1::parse_eof(parser_);  // a body cut short: partial_message
                if (!ec) co_return BodyPiece{{}, true, {}};
            }
            if (ec) co_return fail(ec);
        }
    }

    std::optional<std::uint64_t> content_length() const noexcept override { return length_; }

    std::optional<std::uint64_t> arrived() const noexcept override {
        if (error_ || awaiting_continue_) return std::nullopt;
        if (parser_.is_done()) return 0;
        if (!length_) return std::nullopt;  // chunked: only parsing would tell
        const auto rest = parser_.content_length_remaining();
        if (!rest || *rest > buffer_.size()) return std::nullopt;
        return *rest;
    }

    // The response is about to go out: no "100 Continue" may follow it or cross it. True
    // when one is being written: the response then waits for continue_written().
    bool begin_response() noexcept {
        may_continue_ = false;
        return continue_writing_;
    }
    // The client waits for a "100 Continue" that can no longer come: its body will not
    // arrive, so the connection cannot go on after the response.
    bool left_waiting() const noexcept {
        return awaiting_continue_ && !may_continue_ && !parser_.is_done();
    }
    Task<void> continue_written() {
        if (!continue_written_) continue_written_.emplace(socket_.get_executor());
        while (continue_writing_)
            co_await continue_written_->wait();
    }

    // Whether what the handler may still leave unread can be skipped after the response,
    // so that the response may keep the connection. Asked when the response head goes out:
    // past that, the client cannot be told to close. A chunked body's rest is not known:
    // it is skipped after the response, up to the same bound, as uvicorn skips it.
    bool rest_skippable() const {
        if (error_) return false;
        if (parser_.is_done() || parser_.chunked()) return true;
        const auto rest = parser_.content_length_remaining();
        return rest && *rest <= limits::kMaxDiscardedBodyBytes;
    }

    // Skips what the handler left unread, up to a bound; false when the connection cannot
    // be reused.
    Task<bool> discard_rest() {
        if (error_) co_return false;
        if (parser_.is_done()) co_return true;
        // The client still waits for a go-ahead that will not come: close instead.
        if (awaiting_continue_) co_return false;
        std::uint64_t skipped = 0;
        while (!parser_.is_done()) {
            BodyPiece piece = co_await read();
            if (piece.error) co_return false;
            skipped += piece.data.size();
            if (skipped > limits::kMaxDiscardedBodyBytes) co_return false;
        }
        co_return true;
    }

    error_code error() const noexcept { return error_; }

private:
    BodyPiece fail(error_code ec) {
        // One error for a body over the limit, whichever protocol carried it.
        if (ec == bhttp::error::body_limit) {
            ec = make_error_code(ConnectionError::request_body_too_large);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                   ec != bhttp::error::partial_message) {
            // Bad chunk framing or trailers; a body cut short is the client gone instead.
            QUARN_LOG(log::Level::Debug, "quarn_core::connection",
                      fmt::format("Malformed request body: {}", ec.message()));
            ec = make_error_code(ConnectionError::invalid_request_body);
        }
        error_ = ec;
        return BodyPiece{{}, true, ec};
    }

    Transport& socket_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    std::unique_ptr<char[]> chunk_;
    std::optional<std::uint64_t> length_;
    error_code error_;
    std::optional<Signal> continue_written_;
    bool awaiting_continue_ = false;  // the client waits for "100 Continue" before the body
    bool may_continue_ = true;
    bool continue_writing_ = false;
    std::chrono::steady_clock::duration timeout_;
    ClientWait wait_;
};

// Sends what the socket takes at once, without waiting (the connection's socket is in
// non-blocking mode): a response that fits the socket's buffer then goes out with no
// asynchronous operation and no trip through the scheduler. Returns the bytes sent.
template <class Buffers>
std::size_t send_now(Transport& socket, const Buffers& buffers, error_code& ec) {
    return socket.write_now(buffers, ec);
}

using http::Framing;

// Writes the response; returns whether the connection may serve another request.
class ResponseWriter {
public:
    ResponseWriter(Transport& socket, const std::vector<http::Header>* default_headers)
        : socket_(socket), default_headers_(default_headers) {
        head_.reserve(512);
    }

    // The body bytes the last write() sent (for the access log).
    std::uint64_t body_sent() const noexcept { return body_sent_; }

    Task<std::pair<error_code, bool>> write(Response& response, const http::RequestFacts& request) {
        body_sent_ = 0;
        const std::optional<std::uint64_t> body_size =
            response.body ? response.body->exact_size() : std::optional<std::uint64_t>(0);
        http::prepare_head(prepared_, {response.head.status, response.head.headers, body_size},
                           request,
                           default_headers_ ? std::span<const http::Header>(*default_headers_)
                                            : std::span<const http::Header>());
        write_head(head_, prepared_.status, {prepared_.fields.begin(), prepared_.fields.size()});

        const Framing framing = prepared_.framing;
        bool keep_alive = prepared_.keep_alive;
        if (framing.kind == Framing::None || !response.body) {
            if (framing.kind == Framing::Length && framing.length > 0) {
                keep_alive = false;  // promised bytes that do not exist
            }
            error_code ec;
            const std::size_t sent = send_now(socket_, asio::buffer(head_), ec);
            if (!ec && sent < head_.size()) {
                co_await asio::async_write(socket_, asio::buffer(head_) + sent,
                                           asio::redirect_error(kAwait, ec));
            }
            co_return std::pair{ec, keep_alive && !ec};
        }
        auto result = co_await stream(*response.body, framing, keep_alive);
        held_.clear();  // the chunks written last go with the response
        co_return result;
    }

private:
    static constexpr std::size_t kMaxBuffers = 64;

    Task<std::pair<error_code, bool>> stream(BodyStream& body, Framing framing, bool keep_alive) {
        // Kept by the writer: one connection's responses reuse the same space.
        auto& buffers = buffers_;
        auto& held = held_;
        auto& size_lines = size_lines_;
        if (buffers.capacity() == 0) {
            buffers.reserve(kMaxBuffers * 3 + 2);
            held.reserve(kMaxBuffers);
        }
        bool head_pending = true;
        bool chunk_open = false;  // a file went out as a chunk whose CRLF is still due
        std::uint64_t remaining = framing.length;

        for (;;) {
            buffers.clear();
            held.clear();
            if (head_pending) buffers.emplace_back(head_.data(), head_.size());
            if (std::exchange(chunk_open, false)) buffers.emplace_back("\r\n", 2);
            std::size_t batched = 0;
            bool ended = false;
            bool aborted = false;
            std::shared_ptr<const BodyFile> file;
            while (held.size() < kMaxBuffers && batched < limits::kMaxWriteBatch) {
                BodyStream::Poll p = body.poll();
                if (p.state == BodyStream::Poll::Pending) break;
                if (p.state == BodyStream::Poll::End) {
                    ended = true;
                    break;
                }
                if (p.state == BodyStream::Poll::Aborted) {
                    aborted = true;
                    break;
                }
                if (p.state == BodyStream::Poll::File) {
                    file = std::move(p.file);  // what was gathered goes out first
                    break;
                }
                if (p.chunk.empty()) continue;
                std::string_view data = p.chunk.view();
                if (framing.kind == Framing::Length) {
                    if (data.size() > remaining) {
                        // Send what was promised, then drop the connection.
                        data = data.substr(0, static_cast<std::size_t>(remaining));
                        if (!data.empty()) buffers.emplace_back(data.data(), data.size());
                        held.push_back(std::move(p.chunk));
                        error_code ec;
                        co_await asio::async_write(socket_, buffers,
                                                   asio::redirect_error(kAwait, ec));
                        if (!ec) body_sent_ += batched + data.size();
                        co_return std::pair{
                            ec ? ec : make_error_code(ConnectionError::response_body_too_long),
                            false};
                    }
                    remaining -= data.size();
                    buffers.emplace_back(data.data(), data.size());
                } else if (framing.kind == Framing::Chunked) {
                    auto& line = size_lines[held.size()];
                    auto [end, ec] = std::to_chars(line.data(), line.data() + 16, data.size(), 16);
                    *end++ = '\r';
                    *end++ = '\n';
                    buffers.emplace_back(line.data(), static_cast<std::size_t>(end - line.data()));
                    buffers.emplace_back(data.data(), data.size());
                    buffers.emplace_back("\r\n", 2);
                } else {
                    buffers.emplace_back(data.data(), data.size());
                }
                batched += data.size();
                held.push_back(std::move(p.chunk));
            }
            if (file) {
                std::uint64_t length = file->size();
                const bool too_long = framing.kind == Framing::Length && length > remaining;
                if (framing.kind == Framing::Length) {
                    length = std::min(length, remaining);  // what was promised, no more
                    remaining -= length;
                } else if (framing.kind == Framing::Chunked && length > 0) {
                    auto& line = size_lines[held.size()];
                    auto [end, ec] = std::to_chars(line.data(), line.data() + 16, length, 16);
                    *end++ = '\r';
                    *end++ = '\n';
                    buffers.emplace_back(line.data(), static_cast<std::size_t>(end - line.data()));
                    chunk_open = true;
                }
                error_code ec = co_await send_file(socket_, buffers, *file, 0, length);
                if (!ec) body_sent_ += batched + length;
                if (!ec && too_long) ec = ConnectionError::response_body_too_long;
                if (ec) co_return std::pair{ec, false};
                head_pending = false;
                continue;
            }
            if (ended && framing.kind == Framing::Chunked) buffers.emplace_back("0\r\n\r\n", 5);
            if (!buffers.empty()) {
                error_code ec;
                const std::size_t sent = send_now(socket_, buffers, ec);
                if (!ec && sent < asio::buffer_size(buffers)) {
                    drop_front(buffers, sent);
                    co_await asio::async_write(socket_, buffers, asio::redirect_error(kAwait, ec));
                }
                if (ec) co_return std::pair{ec, false};
                body_sent_ += batched;
                head_pending = false;
            }
            // What went out stays, but without the final chunk or the promised length the
            // closed connection tells the client the response is incomplete.
            if (aborted)
                co_return std::pair{make_error_code(ConnectionError::response_aborted), false};
            if (ended) break;
            if (held.empty()) co_await body.ready();
        }
        if (framing.kind == Framing::Length && remaining > 0) {
            co_return std::pair{make_error_code(ConnectionError::response_body_too_short), false};
        }
        co_return std::pair{error_code{}, keep_alive};
    }

    Transport& socket_;
    const std::vector<http::Header>* default_headers_;
    http::Head prepared_;
    std::string head_;
    std::vector<asio::const_buffer> buffers_;
    std::vector<http::Bytes> held_;
    std::array<std::array<char, 20>, kMaxBuffers> size_lines_;
    std::uint64_t body_sent_ = 0;
};

// Closes our side, then reads and drops what the client still sends for a short while:
// closing with unread input would reset the connection and could destroy the response
// before the client has read it.
Task<void> linger_close(Transport& stream) {
    asio::steady_timer timer(stream.get_executor(), limits::kLingerTime);
    bool expired = false;
    timer.async_wait([&stream, &expired](error_code timer_ec) {
        if (timer_ec) return;
        expired = true;
        stream.cancel();
    });
    // TLS first says it is closing, so that the client can tell the end from a cut.
    stream.close_notify();
    tcp::socket& socket = stream.tcp_socket();
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink;
    std::size_t total = 0;
    while (!ec && !expired && total < limits::kMaxLingerBytes) {
        const std::size_t n =
            co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(kAwait, ec));
        total += n;
    }
    timer.cancel();
}

// A short answer for requests the connection itself refuses, then the close. A malformed
// request gets the text Python servers send with their 400; a body past the limit the
// JSON detail the application's own 413 would carry. Counted as a refusal. Returns the body
// bytes sent.
Task<std::size_t> refuse(Transport& socket, std::uint16_t status) {
    if (metrics::Recorder* recorder = socket.recorder()) recorder->refused(status);
    static constexpr std::string_view kInvalidRequest = "Invalid HTTP request received.";
    std::string_view body;
    std::string_view type;
    if (status == 400) {
        body = kInvalidRequest;
        type = "text/plain; charset=utf-8";
    } else if (status == 413) {
        body = http::kPayloadTooLargeBody;
        type = "application/json";
    }
    const std::string length = std::to_string(body.size());
    std::array<http::Field, 4> fields = {{{"content-type", type},
                                          {"content-length", length},
                                          {"connection", "close"},
                                          {"date", http::http_date()}}};
    std::string out;
    // Without a body, no content-type.
    write_head(out, status, std::span(fields).subspan(type.empty() ? 1 : 0));
    out.append(body);
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(kAwait, ec));
    if (!ec) co_await linger_close(socket);
    co_return ec ? 0 : body.size();
}

}  // namespace

Task<error_code> serve_http1(Transport& socket, QuarnService& service,
                             std::uint64_t max_request_body, std::shared_ptr<Drain> drain,
                             std::shared_ptr<void> slot, const ConnectionSettings& settings) {
    // For send_now(); asynchronous operations are the same in either mode.
    error_code nb_ec;
    socket.non_blocking(true, nb_ec);
    beast::flat_buffer buffer;
    http1::HeadArena arena;
    ResponseWriter writer(socket, settings.default_headers.get());
    bool first = true;
    bool between_requests = false;
    // A shutdown wakes a connection waiting for a request head, which then decides whether
    // to close (below); one busy with a request closes after its response.
    Drain::Watch watch(drain.get(), socket.get_executor(), [&socket, &between_requests] {
        error_code ignored;
        if (between_requests) socket.cancel(ignored);
    });
    // When the last response went out (at first: the accept), for the shutdown's grace.
    auto answered_at = std::chrono::steady_clock::now();

    for (;;) {
        // The previous request's parser, and everything it allocated, is gone.
        arena.reset();
        Parser parser(std::piecewise_construct, std::make_tuple(),
                      std::make_tuple(HeadAllocator<char>(&arena)));
        http1::set_limits(parser, max_request_body);

        // The head: parsed from what has arrived, the socket read until it is complete.
        // Beast's async_read_header does the same through two composed operations that
        // cost more than the parse.
        error_code ec;
        between_requests = true;
        // Idle until the head's first byte (kept alive: the keep-alive time-out), then the
        // head time-out; a connection's first request has the head time-out from the start.
        ClientWait wait(socket);
        bool idle = true;
        bool grace = false;  // a shutdown's last wait for a next request
        for (;;) {
            ec = http1::parse_head(parser, buffer);
            if (ec != bhttp::error::need_more) break;
            const bool begun = buffer.size() != 0 || parser.got_some();
            if (!begun && !grace && watch.draining()) {
                // A request begun (or pipelined) is served; with nothing of one, the
                // connection closes, after what is left of the grace.
                const auto left =
                    answered_at + limits::kDrainIdleGrace - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) co_return error_code{};
                grace = true;
                wait.start(left);
            } else if (!wait.running() || (idle && begun)) {
                idle = !begun;
                wait.start(idle && !first ? settings.keep_alive : settings.request_head);
            }
            const std::size_t got = co_await socket.async_read_some(
                read_space(buffer), asio::redirect_error(kAwait, ec));
            buffer.commit(got);
            if (wait.expired()) {
                if (buffer.size() != 0 || parser.got_some()) co_await refuse(socket, 408);
                if (grace) co_return error_code{};
                co_return make_error_code(ConnectionError::request_timeout);
            }
            // The shutdown's wake-up: looked at on the next turn.
            if (ec == asio::error::operation_aborted && watch.draining()) continue;
            if (ec == asio::error::eof) {
                // Closed between requests, or a head cut short: partial_message.
                ec = parser.got_some() ? http1::parse_eof(parser) : bhttp::error::end_of_stream;
            }
            if (ec) break;
        }
        between_requests = false;
        wait.stop();
        if (ec == bhttp::error::end_of_stream) co_return error_code{};  // closed between requests
        if (ec == bhttp::error::header_limit) {
            co_await refuse(socket, 431);
            co_return ec;
        }
        if (ec == bhttp::error::body_limit) {
            co_await refuse(socket, 413);
            co_return ec;
        }
        if (ec == bhttp::error::bad_version) {
            const auto data = buffer.data();
            const std::string_view seen(static_cast<const char*>(data.data()), data.size());
            if (first && seen.starts_with("PRI * HTTP/2.0\r\n")) {
                co_return make_error_code(ConnectionError::http2_preface_without_http2);
            }
            if (!names_other_version(seen)) {
                co_await refuse(socket, 400);
                co_return ec;
            }
            co_await refuse(socket, 505);
            co_return make_error_code(ConnectionError::http_version_not_supported);
        }
        if (ec) {
            if (!is_peer_gone(ec) && ec != bhttp::error::partial_message) {
                co_await refuse(socket, 400);
            }
            co_return ec;
        }
        first = false;
        const auto& req = parser.get();
        if (const std::uint16_t status = http1::refused_framing(parser)) {
            co_await refuse(socket, status);
            co_return status == 501 ? make_error_code(ConnectionError::unsupported_transfer_coding)
                                    : make_error_code(bhttp::error::bad_transfer_encoding);
        }

        http::RequestFacts facts;
        facts.protocol = req.version() >= 11 ? http::Protocol::Http11 : http::Protocol::Http10;
        facts.head = req.method() == bhttp::verb::head;
        const bool keep_alive = http1::keep_alive(parser);
        Http1Body body(socket, buffer, parser, settings.request_body);
        Request request{http1::request_head(parser), &body, nullptr, std::nullopt};
        request.head.secure = socket.tls();
        request.head.tls = socket.tls_info();
        if (req.find(bhttp::field::upgrade) != req.end()) {
            request.upgrade = std::make_shared<PendingUpgrade>();
        }

        RequestMeter meter;
        meter.begin(socket.recorder());
        AccessRecord access;
        const bool websocket = request.head.wants_websocket();
        if (settings.access_log)
            access = AccessRecord(settings.access_log, service.remote(), request.head);
        Response response = co_await service.call(request);
        // Past the limit, or malformed, before anything went out: the 413 or 400 replaces
        // whatever the handler had.
        if (body.error() == ConnectionError::request_body_too_large ||
            body.error() == ConnectionError::invalid_request_body ||
            body.error() == ConnectionError::request_timeout) {
            if (body.has_feed()) co_await body.stop_feed();
            const std::uint16_t status = body.error() == ConnectionError::request_body_too_large
                                             ? 413
                                         : body.error() == ConnectionError::request_timeout ? 408
                                                                                            : 400;
            access.respond(status);
            access.sent(co_await refuse(socket, status));
            meter.answered(request, status);
            co_return body.error();
        }

        const bool upgrading = response.head.status == 101 && request.upgrade;
        // At the response's start, as uvicorn logs; a WebSocket handshake's line says whether
        // the application accepted.
        if (response.access_logged && (websocket || !upgrading)) {
            access.respond(response.head.status, response.head.headers, websocket);
        } else {
            access.drop();
        }
        if (body.begin_response()) co_await body.continue_written();
        facts.keep_alive = keep_alive && !upgrading && !watch.draining() && !body.left_waiting() &&
                           body.rest_skippable();
        const std::pair<error_code, bool> written = co_await writer.write(response, facts);
        meter.answered(request, response.head.status);
        const error_code write_ec = written.first;
        const bool reusable = written.second;
        access.sent(writer.body_sent());
        access.end();
        response.body.reset();  // releases the producer as soon as the body is out
        answered_at = std::chrono::steady_clock::now();
        if (write_ec) {
            // Nothing more is read for a connection that cannot be written to.
            error_code ignored;
            if (body.feeding()) socket.cancel(ignored);
            if (body.has_feed()) co_await body.stop_feed();
            if (request.upgrade) request.upgrade->fail(write_ec);
            co_return write_ec;
        }
        // The response is over: so is the handler's reading of the body. A read it has in
        // flight is kept only if the connection may go on (it is part of skipping the rest).
        if (!reusable && body.feeding()) {
            error_code ignored;
            socket.cancel(ignored);
        }
        if (body.has_feed()) co_await body.stop_feed();
        if (upgrading) {
            const auto pending = buffer.data();
            std::string leftover(static_cast<const char*>(pending.data()), pending.size());
            socket.non_blocking(false, nb_ec);
            request.upgrade->complete(UpgradedConnection{std::move(socket), std::move(leftover),
                                                         std::move(slot), std::move(drain)});
            co_return error_code{};
        }
        if (request.upgrade) request.upgrade->fail(asio::error::operation_not_supported);
        if (!reusable || !co_await body.discard_rest()) {
            co_await linger_close(socket);
            co_return body.error() && !is_peer_gone(body.error()) ? body.error() : error_code{};
        }
    }
}

}  // namespace quarn::core
