#include "core/websocket/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <wslay/wslay.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <iterator>
#include <memory>

#include "log/logging.hpp"
#include "text/utf8.hpp"

namespace quarn::core {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::chrono::seconds kCloseTimeout{5};
// What the application hears for a close frame without a code.
constexpr std::uint16_t kNoStatusReceived = 1005;

// The codes a close frame may carry: those the registry assigns for use on the wire, and
// the ranges left to libraries and applications.
bool valid_close_code(std::uint16_t code) noexcept {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

// Follows the frame headers of the bytes handed to the framing layer, so that it is never
// handed bytes past the end of the frame under way: a message then reaches the application
// before the next frame is read, and a bounded queue holds no more than its bound.
class FrameBoundary {
public:
    // How many of `available` (the stream's next bytes), at most `room`, belong to the frame
    // under way; they count as handed over.
    std::size_t take(std::string_view available, std::size_t room) noexcept {
        const std::size_t limit = std::min(room, available.size());
        std::size_t taken = 0;
        while (taken < limit) {
            if (in_payload_) {
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(rest_, limit - taken));
                taken += n;
                rest_ -= n;
                if (rest_ == 0) {
                    next_frame();
                    break;
                }
                continue;
            }
            head_[head_len_++] = static_cast<unsigned char>(available[taken++]);
            if (head_len_ < head_size()) continue;
            rest_ = payload_size();
            in_payload_ = true;
            if (rest_ == 0) {
                next_frame();
                break;
            }
        }
        return taken;
    }

private:
    // RFC 6455 5.2: two bytes, the extended length, the masking key.
    std::size_t head_size() const noexcept {
        if (head_len_ < 2) return 2;
        const unsigned len7 = head_[1] & 0x7F;
        return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
    }
    std::uint64_t payload_size() const noexcept {
        const unsigned len7 = head_[1] & 0x7F;
        if (len7 < 126) return len7;
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < (len7 == 126 ? 2u : 8u); ++i)
            n = n << 8 | head_[2 + i];
        return n;
    }
    void next_frame() noexcept {
        head_len_ = 0;
        in_payload_ = false;
    }

    std::array<unsigned char, 14> head_{};
    std::size_t head_len_ = 0;
    bool in_payload_ = false;
    std::uint64_t rest_ = 0;  // payload bytes of the frame under way not handed over yet
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(UpgradedConnection connection, Sender<WsEvent> events, Receiver<WsFrame> frames,
            const std::optional<DeflateAgreement>& deflate, const WebSocketSettings& settings)
        : socket_(std::move(connection.stream)),
          ping_timer_(socket_.get_executor()),
          settings_(settings),
          pending_in_(std::move(connection.leftover)),
          slot_(std::move(connection.slot)),
          drain_(std::move(connection.drain)),
          events_(std::move(events)),
          frames_(std::move(frames)) {
        static const wslay_event_callbacks callbacks = {
            &Session::on_recv,        &Session::on_send,        nullptr,
            &Session::on_frame_start, &Session::on_frame_chunk, &Session::on_frame_end,
            &Session::on_message,
        };
        if (wslay_event_context_server_init(&ctx_, &callbacks, this) != 0) throw std::bad_alloc();
        wslay_event_config_set_max_recv_msg_length(ctx_, settings_.max_message);
        if (deflate) {
            deflate_ = std::make_unique<MessageDeflate>(*deflate);
            wslay_event_config_set_allowed_rsv_bits(ctx_, WSLAY_RSV1_BIT);
        }
        if (metrics::Recorder* recorder = socket_.recorder())
            recorder->connection_opened(metrics::Protocol::WebSocket);
    }

    ~Session() {
        wslay_event_context_free(ctx_);
        if (metrics::Recorder* recorder = socket_.recorder())
            recorder->connection_closed(metrics::Protocol::WebSocket);
    }

    Task<void> run() {
        auto self = shared_from_this();
        asio::co_spawn(socket_.get_executor(), write_loop(self), asio::detached);
        if (settings_.ping_interval > std::chrono::steady_clock::duration::zero())
            asio::co_spawn(socket_.get_executor(), keepalive(self), asio::detached);
        {
            // A graceful shutdown ends the session as a vanished client would.
            Drain::Watch watch(drain_.get(), socket_.get_executor(), [this] { cut(); });
            if (watch.draining()) cut();
            co_await read_loop();
            finished_ = true;
            wake_frames_();
            ping_timer_.cancel();
            // What is on its way, a close frame above all, goes out before the connection
            // closes, for as long as a close handshake may take.
            if (writing_) co_await writer_done();
        }
        frames_.close();  // the application's sends fail from now on
        if (!disconnect_sent_) deliver_disconnect(kAbnormalClosure);
        events_.reset();
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        slot_.reset();
    }

private:
    Task<void> writer_done() {
        asio::steady_timer timer(socket_.get_executor(), kCloseTimeout);
        writer_idle_ = &timer;
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        writer_idle_ = nullptr;
    }

    // Stops the reading, also while it waits for the application.
    void cut() {
        cut_ = true;
        error_code ec;
        socket_.cancel(ec);
        wake_room_();
    }

    Task<void> read_loop() {
        std::array<char, 16 * 1024> buffer;
        while (!cut_) {
            // An application that does not keep up stops the reading, and the client's
            // sends then wait in TCP; bytes already read stay until it catches up.
            if (!events_.has_room()) {
                co_await events_.room();
                continue;
            }
            // Bytes the client sent along with the upgrade request come first.
            if (pending_pos_ < pending_in_.size()) {
                if (!co_await process()) co_return;
                continue;
            }
            error_code ec;
            const std::size_t n = co_await socket_.async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec != asio::error::eof && ec != asio::error::operation_aborted &&
                    !is_peer_gone_code(ec)) {
                    QUARN_LOG(log::Level::Error, "_quarn_engine::handler",
                              fmt::format("WebSocket read error: {}", ec.message()));
                }
                co_return;
            }
            pending_in_.erase(0, pending_pos_);
            pending_pos_ = 0;
            pending_in_.append(buffer.data(), n);
            if (!co_await process()) co_return;
        }
    }

    static bool is_peer_gone_code(const error_code& ec) {
        return ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
    }

    // Feeds what was read to the framing layer; false once the session is over.
    Task<bool> process() {
        const int rv = wslay_event_recv(ctx_);
        if (rv == WSLAY_ERR_CALLBACK_FAILURE) {
            refuse_frame();
        } else if (rv != 0) {
            co_return false;
        }
        if (!wslay_event_want_read(ctx_) && !disconnect_sent_) {
            // The framing layer refused what came in and queued its close: serialized now,
            // so that the application hears the code the client is sent.
            wslay_event_send(ctx_);
            deliver_disconnect(wslay_event_get_status_code_sent(ctx_));
        }
        co_await flush();
        co_return wslay_event_want_read(ctx_) && !write_failed_;
    }

    // The framing layer fails a frame it cannot even start to read (a control frame over 125
    // bytes or fragmented, a length not in its shortest form) with a close that carries no
    // code; the client is told 1002 instead, by a close frame of our own. Unless an earlier
    // frame of the same read ended the session already: its close goes out, with the code
    // the application was told.
    void refuse_frame() {
        constexpr std::uint16_t code = WSLAY_CODE_PROTOCOL_ERROR;
        wslay_event_shutdown_read(ctx_);
        if (disconnect_sent_) {
            wslay_event_send(ctx_);
        } else if (!wslay_event_get_close_sent(ctx_)) {
            const char close[] = {'\x88', 2, static_cast<char>(code >> 8),
                                  static_cast<char>(code & 0xFF)};
            out_.append(close, sizeof close);
        }
        wslay_event_shutdown_write(ctx_);
        deliver_disconnect(code);
    }

    static Task<void> write_loop(std::shared_ptr<Session> self) {
        for (;;) {
            if (self->finished_) co_return;
            std::optional<WsFrame> frame;
            const ReceiveState state = self->frames_.try_receive(frame);
            if (state == ReceiveState::Empty) {
                co_await self->frames_.ready();
                continue;
            }
            if (state == ReceiveState::Ended) {
                if (self->frames_.aborted()) {
                    // The application failed: no close frame, so that the client cannot take
                    // the end for a normal one.
                    self->cut();
                    co_return;
                }
                // The application is gone without closing: close for it.
                frame = WsFrame{WsFrame::Close, {}, 1000};
            }
            if (frame->kind == WsFrame::Close) {
                wslay_event_queue_close(self->ctx_, frame->code,
                                        reinterpret_cast<const std::uint8_t*>(frame->data.data()),
                                        std::min(frame->data.size(), kMaxCloseReason));
            } else {
                self->queue_message(*frame);
            }
            co_await self->flush();
            if (self->write_failed_) co_return;
            if (frame->kind == WsFrame::Close) {
                // A client that never answers the close must not hold the connection.
                asio::steady_timer timer(self->socket_.get_executor(), kCloseTimeout);
                error_code ec;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (!self->finished_) self->cut();
                co_return;
            }
        }
    }

    // Pings the client every interval. One that leaves a ping unanswered past the time-out is
    // failed at once: a 1011 close goes out and the connection ends without waiting for the
    // client's close, so the application hears 1006.
    static Task<void> keepalive(std::shared_ptr<Session> self) {
        using Clock = std::chrono::steady_clock;
        std::uint32_t count = 0;
        for (;;) {
            error_code ec;
            self->ping_timer_.expires_after(self->settings_.ping_interval);
            co_await self->ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (self->finished_ || self->cut_) co_return;
            ++count;
            self->ping_payload_.assign(reinterpret_cast<const char*>(&count), sizeof count);
            const wslay_event_msg ping{
                WSLAY_PING, reinterpret_cast<const std::uint8_t*>(self->ping_payload_.data()),
                self->ping_payload_.size()};
            if (wslay_event_queue_msg(self->ctx_, &ping) != 0) co_return;  // closing already
            self->pong_due_ = true;
            co_await self->flush();
            if (!self->pong_due_ || self->settings_.ping_timeout == Clock::duration::zero())
                continue;
            // An answer cuts this wait short.
            self->ping_timer_.expires_after(self->settings_.ping_timeout);
            co_await self->ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (self->finished_ || self->cut_) co_return;
            if (!self->pong_due_) continue;
            static constexpr std::string_view kReason = "keepalive ping timeout";
            wslay_event_queue_close(self->ctx_, 1011,
                                    reinterpret_cast<const std::uint8_t*>(kReason.data()),
                                    kReason.size());
            co_await self->flush();
            while (self->writing_ && !self->finished_)
                co_await self->writer_done();
            if (!self->finished_) self->cut();
            co_return;
        }
    }

    void queue_message(const WsFrame& frame) {
        const auto opcode = static_cast<std::uint8_t>(
            frame.kind == WsFrame::Text ? WSLAY_TEXT_FRAME : WSLAY_BINARY_FRAME);
        std::string_view payload = frame.data;
        std::string compressed;
        std::uint8_t rsv = WSLAY_RSV_NONE;
        if (deflate_ && deflate_->compress(frame.data, compressed)) {
            payload = compressed;
            rsv = WSLAY_RSV1_BIT;
        }
        wslay_event_msg msg{opcode, reinterpret_cast<const std::uint8_t*>(payload.data()),
                            payload.size()};
        wslay_event_queue_msg_ex(ctx_, &msg, rsv);  // copies the payload
        if (metrics::Recorder* recorder = socket_.recorder()) recorder->ws_sent();
    }

    // One writer at a time; a flush requested meanwhile is done by the running one.
    Task<void> flush() {
        if (writing_) {
            flush_again_ = true;
            co_return;
        }
        writing_ = true;
        auto self = shared_from_this();
        do {
            flush_again_ = false;
            if (wslay_event_send(ctx_) != 0) break;
            if (out_.empty()) continue;
            std::string batch;
            batch.swap(out_);
            error_code ec;
            co_await asio::async_write(socket_, asio::buffer(batch),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                write_failed_ = true;
                cut();  // ends the reader too
                break;
            }
        } while (flush_again_ || !out_.empty() || wslay_event_want_write(ctx_));
        writing_ = false;
        if (writer_idle_) writer_idle_->cancel();
    }

    // Once: the first reason the session ended is the one the application hears.
    void deliver_disconnect(std::uint16_t code, std::string_view reason = {}) {
        if (disconnect_sent_) return;
        disconnect_sent_ = true;
        events_.force_send(WsEvent{WsEvent::Disconnect, std::string(reason), code});
    }

    static ssize_t on_recv(wslay_event_context_ptr ctx, std::uint8_t* buf, std::size_t len, int,
                           void* user) {
        auto* s = static_cast<Session*>(user);
        // Nothing more is framed while the application is behind.
        const std::string_view pending = std::string_view(s->pending_in_).substr(s->pending_pos_);
        if (pending.empty() || !s->events_.has_room()) {
            wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
            return -1;
        }
        const std::size_t n = s->boundary_.take(pending, len);
        std::memcpy(buf, pending.data(), n);
        s->pending_pos_ += n;
        return static_cast<ssize_t>(n);
    }

    static ssize_t on_send(wslay_event_context_ptr, const std::uint8_t* data, std::size_t len, int,
                           void* user) {
        static_cast<Session*>(user)->out_.append(reinterpret_cast<const char*>(data), len);
        return static_cast<ssize_t>(len);
    }

    // Ends the session for a message we cannot take: the close goes out, and the
    // application hears the same code.
    void refuse_message(std::uint16_t code) {
        wslay_event_queue_close(ctx_, code, nullptr, 0);
        deliver_disconnect(code);
    }

    // Close frames are judged here rather than by the framing layer, which takes a 1-byte
    // payload for an empty one and refuses codes registered after it was written. Its own
    // checks of the same frame then find our answer queued and add nothing.
    static void on_frame_start(wslay_event_context_ptr,
                               const wslay_event_on_frame_recv_start_arg* arg, void* user) {
        auto* s = static_cast<Session*>(user);
        s->in_close_frame_ = arg->opcode == WSLAY_CONNECTION_CLOSE;
        s->close_payload_.clear();
    }

    static void on_frame_chunk(wslay_event_context_ptr,
                               const wslay_event_on_frame_recv_chunk_arg* arg, void* user) {
        auto* s = static_cast<Session*>(user);
        if (!s->in_close_frame_) return;
        s->close_payload_.append(reinterpret_cast<const char*>(arg->data), arg->data_length);
    }

    static void on_frame_end(wslay_event_context_ptr, void* user) {
        auto* s = static_cast<Session*>(user);
        if (s->in_close_frame_) s->on_close_frame();
    }

    void on_close_frame() {
        in_close_frame_ = false;
        const std::string_view payload = close_payload_;
        if (payload.empty()) {
            wslay_event_queue_close(ctx_, 0, nullptr, 0);
            deliver_disconnect(kNoStatusReceived);
            return;
        }
        if (payload.size() == 1) return refuse_message(WSLAY_CODE_PROTOCOL_ERROR);
        const auto code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                                     static_cast<unsigned char>(payload[1]));
        const std::string_view reason = payload.substr(2);
        if (!valid_close_code(code)) return refuse_message(WSLAY_CODE_PROTOCOL_ERROR);
        if (!text::valid_utf8(reason)) return refuse_message(WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA);
        // The usual answer echoes the code.
        wslay_event_queue_close(ctx_, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                reason.size());
        deliver_disconnect(code, reason);
    }

    static void on_message(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg,
                           void* user) {
        auto* s = static_cast<Session*>(user);
        if (s->disconnect_sent_) return;
        const std::string_view payload(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
        if (arg->opcode == WSLAY_PONG) {
            if (s->pong_due_ && payload == s->ping_payload_) {
                s->pong_due_ = false;
                s->ping_timer_.cancel();
            }
            return;
        }
        std::string data;
        // The framing layer lets RSV1 through only on the first frame of a data message,
        // and only once the extension was agreed.
        if (wslay_get_rsv1(arg->rsv) && s->deflate_) {
            switch (s->deflate_->decompress(payload, s->settings_.max_message, data)) {
                case MessageDeflate::Inflated::Ok:
                    break;
                case MessageDeflate::Inflated::TooLarge:
                    return s->refuse_message(WSLAY_CODE_MESSAGE_TOO_BIG);
                case MessageDeflate::Inflated::Corrupt:
                    return s->refuse_message(WSLAY_CODE_PROTOCOL_ERROR);
            }
        } else {
            data.assign(payload);
        }
        metrics::Recorder* recorder = s->socket_.recorder();
        switch (arg->opcode) {
            case WSLAY_TEXT_FRAME:
                if (!text::valid_utf8(data))
                    return s->refuse_message(WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA);
                if (recorder != nullptr) recorder->ws_received();
                s->events_.force_send(WsEvent{WsEvent::Text, std::move(data), 0});
                return;
            case WSLAY_BINARY_FRAME:
                if (recorder != nullptr) recorder->ws_received();
                s->events_.force_send(WsEvent{WsEvent::Binary, std::move(data), 0});
                return;
            default:
                return;  // ping and pong are answered by the framing layer, close frames above
        }
    }

    Transport socket_;
    asio::steady_timer ping_timer_;  // the keepalive's wait: for the next ping, or an answer
    WebSocketSettings settings_;
    std::string ping_payload_;  // of the last ping
    bool pong_due_ = false;     // the last ping has had no answer yet
    std::string pending_in_;
    std::size_t pending_pos_ = 0;  // what of pending_in_ the framing layer has taken
    FrameBoundary boundary_;
    std::shared_ptr<void> slot_;
    std::shared_ptr<Drain> drain_;
    std::string out_;
    Sender<WsEvent> events_;
    Receiver<WsFrame> frames_;
    std::function<void()> wake_frames_ = frames_.waker();
    std::function<void()> wake_room_ = events_.room_waker();
    wslay_event_context_ptr ctx_ = nullptr;
    std::unique_ptr<MessageDeflate> deflate_;
    bool writing_ = false;
    asio::steady_timer* writer_idle_ = nullptr;  // cancelled when the writer stops
    bool flush_again_ = false;
    bool write_failed_ = false;
    bool finished_ = false;
    bool disconnect_sent_ = false;
    bool in_close_frame_ = false;
    std::string close_payload_;  // of the close frame being read
    bool cut_ = false;           // reading stopped: shutdown, time-out or a failed write
};

// A key outside visible ASCII is no key: the accept is computed for an empty one, and the
// client refuses it.
bool visible_ascii(std::string_view v) noexcept {
    for (unsigned char c : v) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    }
    return true;
}

}  // namespace

Response accept_websocket(const Request& request, std::vector<http::Header> headers,
                          Sender<WsEvent> events, Receiver<WsFrame> frames,
                          const WebSocketSettings& settings) {
    std::string_view key;
    if (auto k = request.head.header("sec-websocket-key"); k && visible_ascii(*k)) key = *k;
    Response response;
    response.head.status = 101;
    response.head.headers = {{"upgrade", "websocket"},
                             {"connection", "upgrade"},
                             {"sec-websocket-accept", websocket_accept(key)}};
    auto deflate =
        settings.per_message_deflate ? negotiate_deflate(request.head.headers) : std::nullopt;
    if (deflate) response.head.headers.push_back({"sec-websocket-extensions", deflate->response()});
    std::move(headers.begin(), headers.end(), std::back_inserter(response.head.headers));

    auto start = [events = std::move(events), frames = std::move(frames), deflate,
                  settings](std::expected<UpgradedConnection, error_code> conn) mutable {
        if (!conn) {
            QUARN_LOG(log::Level::Error, "_quarn_engine::handler",
                      fmt::format("Upgrade failed: {}", conn.error().message()));
            return;  // dropping the channel ends tells the application the session is over
        }
        auto executor = conn->stream.get_executor();
        asio::co_spawn(executor,
                       run_websocket_session(std::move(*conn), std::move(events), std::move(frames),
                                             deflate, settings),
                       asio::detached);
    };
    if (request.upgrade) {
        request.upgrade->on_upgrade(std::move(start));
    } else {
        start(std::unexpected(asio::error::operation_not_supported));
    }
    return response;
}

std::string websocket_accept(std::string_view key) {
    std::string input(key);
    input.append(kGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

Task<void> run_websocket_session(UpgradedConnection connection, Sender<WsEvent> events,
                                 Receiver<WsFrame> frames, std::optional<DeflateAgreement> deflate,
                                 WebSocketSettings settings) {
    std::shared_ptr<Session> session;
    try {
        session = std::make_shared<Session>(std::move(connection), std::move(events),
                                            std::move(frames), deflate, settings);
    } catch (const std::exception&) {
        co_return;
    }
    co_await session->run();
}

}  // namespace quarn::core
