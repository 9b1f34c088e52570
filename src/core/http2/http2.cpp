// HTTP/2 connections with prior knowledge: nghttp2 parses and frames; this file moves bytes
// between it and the socket, runs one handler task per stream and pulls response bodies as
// the client's windows open. Everything of one connection runs on the socket's executor.

#include <nghttp2/nghttp2.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <span>
#include <unordered_map>

#include "core/access.hpp"
#include "core/http2/http2.hpp"
#include "core/http2/stream.hpp"
#include "core/runtime/errors.hpp"
#include "core/runtime/limits.hpp"
#include "core/runtime/signal.hpp"
#include "core/service.hpp"
#include "http/head.hpp"
#include "http/text.hpp"
#include "log/logging.hpp"
#include "text/ascii.hpp"

namespace quarn::core {
namespace {

// Completion token that makes socket reads and writes awaitable in the coroutines below.
constexpr auto kAwait = asio::use_awaitable;

// nghttp2_nv takes non-const byte pointers, so const is cast away to let string views fill name
// and value entries.
std::uint8_t* bytes(std::string_view s) noexcept {
    return reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.data()));
}

// The view borrows bytes nghttp2 passed to a callback, so it must not be kept past that call.
std::string_view text(const std::uint8_t* data, std::size_t size) noexcept {
    return {reinterpret_cast<const char*>(data), size};
}

// HTTP/2 lets clients split cookies over several fields; handlers expect one.
void merge_cookies(std::vector<http::Header>& headers) {
    // first marks the first cookie field. Each later one is appended to it after "; " and erased,
    // so the merged field keeps the first one's place. Example: cookie a=1, accept x, cookie b=2
    // becomes cookie "a=1; b=2", accept x. The comparison is exact, so it relies on HTTP/2 field
    // names arriving in lower case.
    auto first = headers.end();
    for (auto it = headers.begin(); it != headers.end();) {
        if (it->name != "cookie") {
            ++it;
        } else if (first == headers.end()) {
            first = it++;
        } else {
            first->value += "; ";
            first->value += it->value;
            // erase returns the element after the removed one, so the loop does not advance again.
            it = headers.erase(it);
        }
    }
}

// A token bucket over the streams a client has reset (see kHttp2ResetBurst).
class ResetBudget {
public:
    // Refills kHttp2ResetsPerSecond tokens per elapsed second, capped at kHttp2ResetBurst, then
    // takes one if a whole token is there. Example, were the burst 10 and the rate 5: ten resets
    // at once empty it, 0.4 s later two tokens are back, so two more pass and the third is
    // refused.
    bool spend() noexcept {
        const auto now = std::chrono::steady_clock::now();
        const double refill =
            std::chrono::duration<double>(now - last_).count() * limits::kHttp2ResetsPerSecond;
        tokens_ = std::min(tokens_ + refill, static_cast<double>(limits::kHttp2ResetBurst));
        last_ = now;
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

private:
    // Starts full, so a new connection may spend a whole burst at once.
    double tokens_ = limits::kHttp2ResetBurst;
    // Time of the last refill; the next refill is computed from the gap since then.
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

using http2::Stream;

class Connection;

// run_stream calls the handler for one request; await_body waits for a response body that had
// nothing ready, then lets nghttp2 pull from it again.
Task<void> run_stream(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream);
Task<void> await_body(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream);

// Kept in a shared_ptr that stream tasks hold too: they may outlive the connection, and
// then only see closed().
class Connection final : public http2::StreamOwner,
                         public std::enable_shared_from_this<Connection> {
public:
    // Copies what it needs out of `settings`, keeping no reference to it; the socket is kept by
    // pointer until shut(). session_ stays null until start().
    Connection(Transport& socket, const QuarnService& service, std::uint64_t max_request_body,
               const ConnectionSettings& settings)
        : executor_(socket.get_executor()),
          socket_(&socket),
          secure_(socket.tls()),
          tls_(socket.tls_info()),
          recorder_(socket.recorder()),
          service_(service),
          max_request_body_(max_request_body),
          body_limit_(settings.request_body),
          access_log_(settings.access_log),
          default_headers_(settings.default_headers),
          writer_wake_(executor_),
          reader_wake_(executor_),
          goodbye_timer_(executor_),
          idle_limit_(settings.keep_alive),
          idle_timer_(executor_) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Without shut() only when the runtime drops a suspended connection: just free nghttp2.
    ~Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    // Creates the nghttp2 session and queues the server's SETTINGS; returns 0 or an nghttp2 error
    // code. It must succeed before any other member uses session_.
    int start();

    QuarnService& service() noexcept { return service_; }
    // Stream tasks that outlive the connection check this before touching it.
    bool closed() const noexcept { return closed_; }

    // Stops the session: bodies fail, streams are released, nghttp2 is freed.
    void shut() {
        // A second call does nothing.
        if (closed_) return;
        closed_ = true;
        for (auto& entry : streams_) {
            // Each stream is closed with connection_aborted before the map drops its reference;
            // stream tasks may still hold theirs.
            entry.second->close(asio::error::connection_aborted);
        }
        streams_.clear();
        if (session_) nghttp2_session_del(session_);
        // Nulled so the destructor does not free the session again.
        session_ = nullptr;
        socket_ = nullptr;
        goodbye_timer_.cancel();
        idle_timer_.cancel();
        // Wakes a reader paused on the handler limit, so it sees closed() and returns.
        reader_wake_.notify();
    }

    // (Re)starts the wait of a connection with no stream: one idle for the whole keep-alive
    // time-out is ended with a GOAWAY, as HTTP/1.1 closes an idle connection. A header
    // block left unfinished (its CONTINUATION never sent) is no request yet.
    void watch_idle() {
        // Not armed once a GOAWAY that ends the session is on its way: the goodbye timer bounds
        // the rest.
        if (closed_ || goodbye_) return;
        // expires_after cancels a wait already pending, whose handler then returns on its error,
        // so each call replaces the previous watch.
        idle_timer_.expires_after(idle_limit_);
        // The lambda's shared_ptr keeps the connection alive until the timer fires or shut()
        // cancels it.
        idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->closed_ || self->goodbye_) return;
            // tasks_ also covers handlers still running for streams nghttp2 has already closed and
            // erased from streams_.
            const bool requests = std::ranges::any_of(
                self->streams_, [](const auto& entry) { return entry.second->begun(); });
            // Still busy: a whole new period is waited rather than ending the session under a
            // request.
            if (requests || self->tasks_ != 0) {
                self->watch_idle();
                return;
            }
            QUARN_LOG(log::Level::Debug, "quarn_core::http2", "HTTP/2 connection idle: GOAWAY");
            // NO_ERROR: an idle close is not the client's fault.
            self->terminate(NGHTTP2_NO_ERROR);
        });
    }

    // Ends the session with a GOAWAY carrying `code`, sent after what is already queued. A
    // client that does not read it gets its connection closed all the same.
    void terminate(std::uint32_t code) {
        if (closed_ || goodbye_) return;
        // nghttp2 could not queue the GOAWAY: the writer is told to end the connection at once
        // instead.
        if (nghttp2_session_terminate_session(session_, code) != 0) {
            goodbye_expired_ = true;
            writer_wake_.notify();
            return;
        }
        // From here on watch_idle() and terminate() do nothing, so a later error code never
        // replaces this GOAWAY.
        goodbye_ = true;
        // Bounds how long the writer may keep flushing queued frames to a client that does not
        // read them.
        goodbye_timer_.expires_after(limits::kHttp2GoawayTimeout);
        goodbye_timer_.async_wait([self = shared_from_this()](error_code ec) {
            // closed_ is checked first: after shut() socket_ is null.
            if (ec || self->closed_) return;
            QUARN_LOG(log::Level::Debug, "quarn_core::http2",
                      "HTTP/2 GOAWAY not taken by the client in time");
            self->goodbye_expired_ = true;
            error_code ignored;
            self->socket_->cancel(ignored);  // the writer may be blocked on the client
            self->writer_wake_.notify();
        });
        writer_wake_.notify();
    }

    // Reader side.
    bool receive(const std::uint8_t* data, std::size_t size) {
        // nghttp2 runs the callbacks below synchronously inside this call, frame by frame, so
        // streams may be inserted, erased and started before it returns.
        const ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
        if (rv < 0) {
            QUARN_LOG(
                log::Level::Debug, "quarn_core::http2",
                fmt::format("HTTP/2 input rejected: {}", nghttp2_strerror(static_cast<int>(rv))));
            // Kept for ended(), where the writer learns how the connection must end.
            recv_error_ = static_cast<int>(rv);
            // Nothing more is read, but the client still learns why, unless it does not speak
            // HTTP/2 at all.
            if (rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
                // A flood of frames or of CONTINUATIONs is answered with ENHANCE_YOUR_CALM rather
                // than INTERNAL_ERROR.
                terminate(NGHTTP2_ENHANCE_YOUR_CALM);
            } else if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
                terminate(NGHTTP2_INTERNAL_ERROR);
            }
        }
        // Notified on success too: nghttp2 may have queued frames in answer to the input, such as
        // a SETTINGS acknowledgement.
        writer_wake_.notify();
        return rv >= 0;
    }
    void read_failed(error_code ec) {
        // EOF from the client ends the connection without error; any other read error is returned
        // by the writer as it is.
        if (ec == asio::error::eof) {
            peer_closed_ = true;
        } else {
            read_error_ = ec;
        }
        writer_wake_.notify();
    }
    void reader_finished() {
        reader_done_ = true;
        writer_wake_.notify();
    }
    bool reader_done() const noexcept { return reader_done_; }
    // While kHttp2MaxHandlerTasks handlers run, nothing more is read, so the client cannot start
    // more work until task_done() wakes the reader.
    bool reader_must_pause() const noexcept { return tasks_ >= limits::kHttp2MaxHandlerTasks; }
    // Called only by read_loop; reader_paused_ tells task_done() that a wake is wanted.
    Task<void> pause_reader() {
        reader_paused_ = true;
        co_await reader_wake_.wait();
        reader_paused_ = false;
    }

    // Writer side: why the connection must end now, if it must.
    std::optional<error_code> ended() const {
        // Order matters: a bad preface is reported as such first. Other rejected input ends the
        // connection at once unless its GOAWAY is being flushed; then the writer goes on until the
        // goodbye timer expires or the session finishes. Read errors and EOF come last.
        if (recv_error_ == NGHTTP2_ERR_BAD_CLIENT_MAGIC)
            return make_error_code(ConnectionError::http2_bad_preface);
        if (goodbye_expired_ || (recv_error_ != 0 && !goodbye_))
            return make_error_code(ConnectionError::http2_protocol_error);
        if (read_error_) return read_error_;
        if (peer_closed_) return error_code{};
        return std::nullopt;
    }
    // Serialises pending frames into `out` up to the send buffer bound.
    bool gather(std::string& out) {
        // Stops once the buffer reaches kHttp2SendBufferBytes, so one write is bounded and the
        // next pass takes the rest; the last frame appended may take it past the bound by up to
        // its own size.
        while (out.size() < limits::kHttp2SendBufferBytes) {
            const std::uint8_t* data = nullptr;
            // data points into nghttp2's own buffer and is valid only until the next call, so it
            // is copied at once.
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                QUARN_LOG(
                    log::Level::Debug, "quarn_core::http2",
                    fmt::format("HTTP/2 output failed: {}", nghttp2_strerror(static_cast<int>(n))));
                return false;
            }
            // 0: nothing is queued, or every stream with data is deferred or held by its window.
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        return true;
    }
    // Whether nghttp2 is done: a GOAWAY went either way and no stream is left.
    bool finished() const {
        return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
    }
    bool sent_error_goaway() const noexcept { return sent_error_goaway_; }
    // Refuses streams the client opens from now on; those already open go on.
    void refuse_new_streams() {
        if (closed_) return;
        // The last stream id is the highest nghttp2 has processed, so streams already opened still
        // run to the end.
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
        writer_wake_.notify();
    }
    // The writer sleeps on writer_wake_, and so does serve_http2 while it waits for the reader to
    // finish.
    Task<void> wait_writer() { return writer_wake_.wait(); }

    // Stream side.
    void consume(std::int32_t id, std::size_t size) override {
        // start() turns automatic window updates off, so no WINDOW_UPDATE goes out until bytes are
        // consumed here; a handler that reads slowly holds its client back through the windows.
        // The writer is woken to send the update.
        if (closed_ || size == 0) return;
        nghttp2_session_consume(session_, id, size);
        writer_wake_.notify();
    }
    void task_done() {
        // run_stream calls this once on each of its paths, matching the increment in start().
        --tasks_;
        if (reader_paused_) reader_wake_.notify();
    }
    void respond(Stream& s, Response response) {
        // A stream is answered once: a later respond(), such as a handler's after a 413 or 408 was
        // sent for its stream, is dropped.
        if (closed_ || s.responded()) return;
        submit(s, std::move(response));
    }
    void reset(Stream& s, std::uint32_t code) {
        // No RST_STREAM after shut(), when session_ is gone, or for a stream already closed.
        if (closed_ || s.closed()) return;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
        writer_wake_.notify();
    }
    // The client sent nothing of a body the handler waits for, for the request body
    // time-out: a 408, as over HTTP/1.1.
    std::chrono::steady_clock::duration body_limit() const noexcept override { return body_limit_; }
    // find() returns null for a stream already closed: then nothing happens.
    void body_timed_out(std::int32_t id) override {
        if (closed_) return;
        if (Stream* s = find(id)) {
            refuse_body(*s, ConnectionError::request_timeout, http::HttpResponse(408));
        }
    }
    void resume(Stream& s) {
        if (closed_ || s.closed()) return;
        // Undoes the NGHTTP2_ERR_DEFERRED that pull() returned; nghttp2 calls read_body for this
        // stream again on the next gather().
        nghttp2_session_resume_data(session_, s.id);
        writer_wake_.notify();
    }

    // nghttp2 callbacks.
    int on_begin_headers(const nghttp2_frame& frame) {
        // Only a request's HEADERS open a stream entry; trailers and other header blocks do not.
        if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        // The Stream reaches back through StreamOwner and runs on the connection's executor; any
        // entry under the same id is replaced.
        streams_.insert_or_assign(frame.hd.stream_id,
                                  std::make_shared<Stream>(*this, frame.hd.stream_id, executor_));
        return 0;
    }

    int on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
        // Trailer fields are not passed on.
        if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Stream* s = find(frame.hd.stream_id);
        if (!s) return 0;
        // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts; the block is still decoded to
        // keep the compression state in step.
        s->header_bytes += name.size() + value.size() + 32;
        if (s->header_bytes > limits::kHttp2MaxHeaderListSize) {
            // Cleared once, on the first field over the limit; later fields find the phase already
            // changed.
            if (s->phase == http2::Phase::head) s->request.head.headers = {};
            s->advance(http2::Phase::head_too_large);
            return 0;
        }
        // Pseudo-headers other than these three, :scheme among them, reach no handler.
        if (name.starts_with(':')) {
            if (name == ":method") {
                s->request.head.method = value;
            } else if (name == ":path") {
                s->request.head.target = value;
            } else if (name == ":authority") {
                s->authority = value;
            }
            return 0;
        }
        s->request.head.headers.push_back({std::string(name), std::string(value)});
        return 0;
    }

    int on_frame_recv(const nghttp2_frame& frame) {
        // Every RST_STREAM from the client spends from the reset budget, whatever stream it names.
        if (frame.hd.type == NGHTTP2_RST_STREAM) {
            spend_reset();
            return 0;
        }
        if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return 0;
        const auto it = streams_.find(frame.hd.stream_id);
        if (it == streams_.end()) return 0;
        const std::shared_ptr<Stream> s = it->second;
        // END_STREAM on the HEADERS (no body), on the last DATA or on trailers ends the body the
        // handler reads.
        if (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) s->body.finish();
        // This callback comes once the whole header block is in, CONTINUATIONs included, so the
        // handler starts with a complete head, possibly before any body arrives.
        if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
            start(s);
        }
        return 0;
    }

    int on_data_chunk(std::int32_t id, std::string_view data) {
        Stream* s = find(id);
        // Bytes for a stream gone, refused or already failed are still consumed, or they would
        // keep the connection window shut for good.
        if (!s || !s->body.accepting()) {
            consume(id, data.size());
            return 0;
        }
        // Counts the bytes received so far plus this chunk, so a body without Content-Length is
        // cut off too. Example with a limit of 1000: 900 received and a 200-byte chunk make 1100,
        // so the stream gets a 413, or a reset if its response has begun.
        if (max_request_body_ != 0 && s->body.received() + data.size() > max_request_body_) {
            consume(id, data.size());
            refuse_body(*s, ConnectionError::request_body_too_large,
                        http::HttpResponse::payload_too_large());
            return 0;
        }
        // Not consumed here, unlike the refused paths above; the credit is left to consume() from
        // the stream side.
        s->body.push(data);
        return 0;
    }

    int on_stream_close(std::int32_t id, std::uint32_t code) {
        const auto it = streams_.find(id);
        if (it == streams_.end()) return 0;
        // Moved out before the erase, so the steps below still hold the stream.
        const std::shared_ptr<Stream> s = std::move(it->second);
        streams_.erase(it);
        s->access.end();
        // The last stream gone restarts the idle wait.
        if (streams_.empty()) watch_idle();
        if (code != NGHTTP2_NO_ERROR) {
            QUARN_LOG(log::Level::Trace, "quarn_core::http2",
                      fmt::format("HTTP/2 stream {} reset: {}", id, nghttp2_http2_strerror(code)));
        }
        // Its response is over, sent in full or reset.
        if (s->status != 0) s->meter.answered(s->request, s->status);
        // The window credit of data no handler will read goes back to the connection.
        const std::size_t unread = s->close(ConnectionError::http2_stream_reset);
        if (unread > 0) nghttp2_session_consume_connection(session_, unread);
        return 0;
    }

    // A frame nghttp2 refused. Those that only reset their stream count as the client's
    // resets: otherwise a client could have the server reset streams for it without limit.
    int on_invalid_frame(const nghttp2_frame* frame) {
        // A stream whose frame was refused is marked so, and run_stream then starts no handler for
        // it.
        if (frame && frame->hd.stream_id != 0) {
            if (Stream* s = find(frame->hd.stream_id)) s->advance(http2::Phase::refused);
        }
        // Frames refused on a stream spend from the budget, and so does a null frame, which names
        // none.
        if (!frame || frame->hd.stream_id != 0) spend_reset();
        return 0;
    }

    int on_frame_send(const nghttp2_frame& frame) {
        if (frame.hd.type == NGHTTP2_GOAWAY) {
            // Remembered so that the writer reports a protocol error once the session finishes,
            // not a clean close.
            if (frame.goaway.error_code != NGHTTP2_NO_ERROR) sent_error_goaway_ = true;
            return 0;
        }
        // A complete response while the client still sends: ask it to stop, without error.
        if ((frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) &&
            (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) &&
            nghttp2_session_get_stream_remote_close(session_, frame.hd.stream_id) == 0) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame.hd.stream_id,
                                      NGHTTP2_NO_ERROR);
        }
        return 0;
    }

    // Fills one DATA frame from the response body; one that has nothing ready is awaited.
    ssize_t pull(Stream& s, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
        // A positive result is the number of bytes written, counted for the access log;
        // NGHTTP2_ERR_DEFERRED means the body had nothing ready.
        const ssize_t rv = s.fill_data(buf, length, flags);
        if (rv > 0) s.access.sent(static_cast<std::uint64_t>(rv));
        // waiting keeps a second await_body from being spawned while nghttp2 asks again for the
        // same stream; await_body clears it.
        if (rv == NGHTTP2_ERR_DEFERRED && !s.waiting) {
            s.waiting = true;
            // Spawned, not awaited: this runs inside nghttp2_session_mem_send and must return at
            // once.
            asio::co_spawn(executor_, await_body(shared_from_this(), s.shared_from_this()),
                           asio::detached);
        }
        return rv;
    }

private:
    void spend_reset() {
        // Past the budget the whole session ends with ENHANCE_YOUR_CALM, after what is already
        // queued.
        if (resets_.spend()) return;
        QUARN_LOG(log::Level::Debug, "quarn_core::http2",
                  "HTTP/2 client resets streams faster than allowed");
        terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    }

    // The handler sees its body fail with `why`; a response already under way ends here.
    void refuse_body(Stream& s, ConnectionError why, http::HttpResponse answer) {
        // fail() returns the bytes the body held unread; consuming them gives their window credit
        // back.
        consume(s.id, s.body.fail(why));
        // Its headers are already sent, so no status can replace them: the stream is cancelled.
        if (s.responded()) {
            reset(s, NGHTTP2_CANCEL);
        } else {
            // recorder_ counts the refusals the server makes itself, apart from handlers'
            // responses.
            if (recorder_ != nullptr) recorder_->refused(answer.status);
            respond(s, native_response(std::move(answer)));
        }
    }

    Stream* find(std::int32_t id) {
        const auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    void start(const std::shared_ptr<Stream>& s) {
        // A head over the size limit gets a 431 and no handler.
        if (s->phase == http2::Phase::head_too_large) {
            s->advance(http2::Phase::handling);
            if (recorder_ != nullptr) recorder_->refused(431);
            respond_plain(*s, 431);
            return;
        }
        s->advance(http2::Phase::handling);
        RequestHead& head = s->request.head;
        // 20 stands for HTTP/2 in the version field, as 11 does for HTTP/1.1.
        head.version = 20;
        head.secure = secure_;
        head.tls = tls_;
        if (head.target.empty()) head.target = s->authority;  // CONNECT has no :path
        merge_cookies(head.headers);
        // A Host field is made from :authority unless the client sent one, and placed first.
        if (!s->authority.empty() && !head.header("host")) {
            head.headers.insert(head.headers.begin(), {"host", s->authority});
        }
        if (access_log_) s->access = AccessRecord(access_log_, service_.remote(), head);
        std::optional<std::uint64_t> length;
        // length stays empty when parse_length gives nothing, and the body then has no declared
        // size.
        if (auto value = head.header("content-length")) length = http::parse_length(*value);
        s->body.set_length(length);
        // A declared length over the limit is refused before any handler runs, so no task is
        // counted. Example with a limit of 1000 and Content-Length 5000: a 413 at once, and a body
        // sent anyway is consumed and dropped in on_data_chunk.
        if (length && max_request_body_ != 0 && *length > max_request_body_) {
            if (recorder_ != nullptr) recorder_->refused(413);
            respond(*s, native_response(http::HttpResponse::payload_too_large()));
            return;
        }
        s->meter.begin(recorder_);
        s->head_request = head.method == "HEAD";
        // Counted before the spawn, so reader_must_pause() sees the task at once; run_stream's
        // task_done() undoes it.
        ++tasks_;
        // The handler runs on the same executor, after nghttp2's callback has returned.
        asio::co_spawn(executor_, run_stream(shared_from_this(), s), asio::detached);
    }

    void respond_plain(Stream& s, std::uint16_t status) {
        // A status alone, with no fields and no body, so the HEADERS frame ends the stream.
        Response response;
        response.head.status = status;
        respond(s, std::move(response));
    }

    void submit(Stream& s, Response response) {
        // Marked first, so respond() drops any later response, even if this one fails below and
        // resets the stream.
        s.advance(http2::Phase::responded);
        // Unless it is still being fed to the handler, the body is done with: what was left
        // unread frees the windows. A fed body ends with the stream.
        if (!s.body.feeding()) consume(s.id, s.body.fail(asio::error::operation_aborted));

        const std::uint16_t status = response.head.status;
        // Only 200 to 999 are sent: status_text holds exactly three digits, and a 1xx is no final
        // response. Example: 99 and 1000 reset the stream, 204 goes out.
        if (status < 200 || status > 999) {
            QUARN_LOG(log::Level::Debug, "quarn_core::http2",
                      fmt::format("HTTP/2 stream {}: status {} cannot be sent", s.id, status));
            reset(s, NGHTTP2_INTERNAL_ERROR);
            return;
        }
        // At the response's start, as over HTTP/1.1.
        s.access.respond(status, response.head.headers);
        // Kept for on_stream_close, which meters the request with it.
        s.status = status;
        // HTTP/2 sends header names in lower case.
        for (http::Header& h : response.head.headers)
            text::lowercase(h.name);
        // No body counts as exactly 0 bytes; a body of unknown size passes no length.
        const std::optional<std::uint64_t> body_size =
            response.body ? response.body->exact_size() : std::optional<std::uint64_t>(0);
        // Builds head_.fields and head_.framing from the status, the headers, the body size and
        // the server's default headers; s.head_request tells it the request was HEAD.
        http::prepare_head(head_, {status, response.head.headers, body_size},
                           {http::Protocol::Http2, s.head_request},
                           default_headers_ ? std::span<const http::Header>(*default_headers_)
                                            : std::span<const http::Header>());
        // No terminator: every status from 200 to 999 fills all three characters.
        char status_text[3];
        std::to_chars(status_text, status_text + sizeof status_text, status);
        nva_.clear();
        // nva_ points into status_text and head_; nghttp2_submit_response copies the fields, so
        // both may change once it returns.
        nva_.push_back({bytes(":status"), bytes({status_text, sizeof status_text}), 7,
                        sizeof status_text, NGHTTP2_NV_FLAG_NONE});
        for (const http::Field& f : head_.fields) {
            nva_.push_back({bytes(f.name), bytes(f.value), f.name.size(), f.value.size(),
                            NGHTTP2_NV_FLAG_NONE});
        }
        // A body of no bytes would be an empty DATA frame: the HEADERS end the stream instead.
        const http::Framing framing = head_.framing;
        // A response without a body, or framed by a length of 0, gets no data provider: its
        // HEADERS carry END_STREAM.
        const bool with_body =
            response.body && (framing.kind == http::Framing::Frames ||
                              (framing.kind == http::Framing::Length && framing.length > 0));
        nghttp2_data_provider provider{};
        // read_body casts source.ptr back to the Stream.
        provider.source.ptr = &s;
        provider.read_callback = &read_body;
        if (with_body) {
            s.out = std::move(response.body);
            if (framing.kind == http::Framing::Length) s.remaining = framing.length;
        }
        const int rv = nghttp2_submit_response(session_, s.id, nva_.data(), nva_.size(),
                                               with_body ? &provider : nullptr);
        if (rv != 0) {
            QUARN_LOG(log::Level::Debug, "quarn_core::http2",
                      fmt::format("HTTP/2 stream {}: response not submitted: {}", s.id,
                                  nghttp2_strerror(rv)));
            // The body is released: nothing will pull from it.
            s.out.reset();
            reset(s, NGHTTP2_INTERNAL_ERROR);
        }
        writer_wake_.notify();
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
        // user_data is the Connection given to nghttp2_session_server_new2 in start().
        auto& connection = *static_cast<Connection*>(user_data);
        auto& s = *static_cast<Stream*>(source->ptr);
        // No exception may cross nghttp2's C frames; TEMPORAL_CALLBACK_FAILURE makes nghttp2 reset
        // only this stream, not the session.
        try {
            return connection.pull(s, buf, length, flags);
        } catch (const std::exception& e) {
            QUARN_LOG(log::Level::Debug, "quarn_core::http2",
                      fmt::format("HTTP/2 stream {}: response body failed: {}", s.id, e.what()));
            s.drop_response();
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
    }

    asio::any_io_executor executor_;
    Transport* socket_;  // null once shut
    const bool secure_;
    const std::shared_ptr<const TlsInfo> tls_;
    metrics::Recorder* const recorder_;  // null: nothing counted
    // Held by value, for handlers called from stream tasks.
    QuarnService service_;
    const std::uint64_t max_request_body_;  // 0: no limit
    const std::chrono::steady_clock::duration body_limit_;
    const std::shared_ptr<const AccessLog> access_log_;  // null: no access lines
    const std::shared_ptr<const std::vector<http::Header>> default_headers_;  // lower case
    // The last response's head, kept so that the next one reuses its room.
    http::Head head_;
    // Reused from response to response, so submit() allocates only when a head has more fields
    // than any before.
    std::vector<nghttp2_nv> nva_;
    // writer_wake_ wakes the write loop whenever frames may be ready or the connection must end;
    // reader_wake_ wakes a reader paused on the task limit.
    Signal writer_wake_;
    Signal reader_wake_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    // Handler tasks spawned and not yet done; reading pauses at kHttp2MaxHandlerTasks.
    std::size_t tasks_ = 0;
    // Negative nghttp2 error from the last rejected input; 0 while input is accepted.
    int recv_error_ = 0;
    error_code read_error_;
    bool peer_closed_ = false;
    bool reader_done_ = false;
    bool reader_paused_ = false;
    bool sent_error_goaway_ = false;
    bool closed_ = false;
    ResetBudget resets_;
    bool goodbye_ = false;  // a GOAWAY that ends the session is on its way
    // Set when the GOAWAY could not be queued or was not taken in time: ended() then stops the
    // writer at once.
    bool goodbye_expired_ = false;
    asio::steady_timer goodbye_timer_;
    const std::chrono::steady_clock::duration idle_limit_;
    asio::steady_timer idle_timer_;
};

// Recovers the Connection from the user_data each callback receives.
Connection& connection_of(void* user_data) {
    return *static_cast<Connection*>(user_data);
}

// Callbacks must not let exceptions into C frames.
template <class F>
int guarded(F&& f) noexcept {
    // An exception becomes NGHTTP2_ERR_CALLBACK_FAILURE, which makes nghttp2_session_mem_recv
    // fail, so receive() stops reading and queues an INTERNAL_ERROR GOAWAY.
    try {
        return f();
    } catch (const std::exception& e) {
        QUARN_LOG(log::Level::Debug, "quarn_core::http2",
                  fmt::format("HTTP/2 callback failed: {}", e.what()));
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] { return connection_of(user_data).on_begin_headers(*frame); });
}

int header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user_data) {
    return guarded([&] {
        return connection_of(user_data).on_header(*frame, text(name, namelen),
                                                  text(value, valuelen));
    });
}

int frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] { return connection_of(user_data).on_frame_recv(*frame); });
}

int data_chunk_cb(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                  std::size_t len, void* user_data) {
    return guarded([&] { return connection_of(user_data).on_data_chunk(id, text(data, len)); });
}

int stream_close_cb(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user_data) {
    return guarded([&] { return connection_of(user_data).on_stream_close(id, code); });
}

int invalid_frame_cb(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
    return guarded([&] { return connection_of(user_data).on_invalid_frame(frame); });
}

int frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] { return connection_of(user_data).on_frame_send(*frame); });
}

// Only logs nghttp2's message; 0 leaves nghttp2's own handling of the error as it is.
int error_cb(nghttp2_session*, int, const char* msg, std::size_t len, void*) {
    QUARN_LOG(log::Level::Debug, "quarn_core::http2",
              fmt::format("HTTP/2: {}", std::string_view(msg, len)));
    return 0;
}

int Connection::start() {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    // Each failing step returns with session_ still null, and the unique_ptrs free what was made.
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return NGHTTP2_ERR_NOMEM;
    const std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)>
        callbacks(raw_callbacks, nghttp2_session_callbacks_del);
    nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, begin_headers_cb);
    nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, header_cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, frame_recv_cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, data_chunk_cb);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, stream_close_cb);
    nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, frame_send_cb);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(raw_callbacks, invalid_frame_cb);
    nghttp2_session_callbacks_set_error_callback2(raw_callbacks, error_cb);

    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) return NGHTTP2_ERR_NOMEM;
    const std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> option(raw_option,
                                                                            nghttp2_option_del);
    // Window updates are sent only through consume(), so body bytes no handler has read keep the
    // client's windows shut.
    nghttp2_option_set_no_auto_window_update(raw_option, 1);
    // nghttp2 keeps no state for closed streams, which saves memory on each connection.
    nghttp2_option_set_no_closed_streams(raw_option, 1);
    // Caps queued outbound acknowledgements, so a client that floods them without reading makes
    // the input fail with NGHTTP2_ERR_FLOODED.
    nghttp2_option_set_max_outbound_ack(raw_option, limits::kHttp2MaxOutboundAcks);
    nghttp2_option_set_max_settings(raw_option, limits::kHttp2MaxSettingsEntries);
    nghttp2_option_set_max_continuations(raw_option, limits::kHttp2MaxContinuations);
    // Our own budget counts more and ends with a better code than nghttp2's (INTERNAL_ERROR),
    // so nghttp2's is only a backstop that ours always reaches first.
    nghttp2_option_set_stream_reset_rate_limit(raw_option, 2 * limits::kHttp2ResetBurst,
                                               limits::kHttp2ResetsPerSecond);

    // `this` becomes the user_data every callback receives.
    int rv = nghttp2_session_server_new2(&session_, raw_callbacks, this, raw_option);
    if (rv != 0) return rv;
    // Queued here; the writer sends them on its first gather().
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits::kHttp2MaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits::kHttp2InitialWindowSize},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, limits::kHttp2MaxFrameSize},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits::kHttp2MaxHeaderListSize},
    };
    rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rv != 0) return rv;
    // Stream 0 sets the connection-level receive window to kHttp2ConnectionWindowSize, apart from
    // each stream's initial window.
    return nghttp2_session_set_local_window_size(
        session_, NGHTTP2_FLAG_NONE, 0,
        static_cast<std::int32_t>(limits::kHttp2ConnectionWindowSize));
}

Task<void> run_stream(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream) {
    // Reset in the same read as its HEADERS: no handler is started for nothing.
    if (stream->closed() || stream->phase == http2::Phase::refused) {
        // task_done() still runs, matching the count taken in start().
        connection->task_done();
        co_return;
    }
    Response response;
    bool failed = false;
    // Any std::exception from the handler becomes a 500 below.
    try {
        response = co_await connection->service().call(stream->request);
    } catch (const std::exception& e) {
        QUARN_LOG(log::Level::Debug, "quarn_core::http2",
                  fmt::format("HTTP/2 stream {}: handler failed: {}", stream->id, e.what()));
        failed = true;
    }
    // Counted done before the response, so a reader paused on the task limit resumes while the
    // response is still going out.
    connection->task_done();
    if (failed) response = native_response(http::HttpResponse::internal_error());
    // Dropped if the connection is shut or the stream was already answered with a 413 or 408.
    connection->respond(*stream, std::move(response));
    // The stream (and its body) stays alive while a feed of the body may read it.
    co_await stream->body.feed_settled();
}

Task<void> await_body(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream) {
    bool failed = false;
    try {
        // Waits until the body has something to give; an exception here resets the stream with
        // INTERNAL_ERROR.
        co_await stream->out->ready();
    } catch (const std::exception&) {
        failed = true;
    }
    stream->waiting = false;
    // Connection or stream gone: nothing will pull again, so the body and what it held pending are
    // released.
    if (connection->closed() || stream->closed()) {
        stream->out.reset();
        stream->pending = {};
    } else if (failed) {
        stream->out.reset();
        connection->reset(*stream, NGHTTP2_INTERNAL_ERROR);
    } else {
        connection->resume(*stream);
    }
}

// Runs detached beside write_loop on the same executor; its shared_ptr keeps the connection alive,
// but it borrows the socket, which serve_http2 keeps until reader_done().
Task<void> read_loop(std::shared_ptr<Connection> connection, Transport& socket) {
    try {
        // One buffer for the connection's life; each read goes whole to receive().
        std::vector<std::uint8_t> buffer(limits::kHttp2ReadBufferBytes);
        while (!connection->closed()) {
            if (connection->reader_must_pause()) {
                co_await connection->pause_reader();
                continue;
            }
            error_code ec;
            const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                                  asio::redirect_error(kAwait, ec));
            // shut() may have run while the read was pending (serve_http2 cancels the socket after
            // it): stop without reporting anything.
            if (connection->closed()) break;
            if (ec) {
                connection->read_failed(ec);
                break;
            }
            // Rejected input stops reading; any GOAWAY for it is left to the writer.
            if (!connection->receive(buffer.data(), n)) break;
        }
    } catch (const std::bad_alloc&) {
        connection->read_failed(asio::error::no_memory);
    }
    // Reached on each exit from the loop above; its notify wakes serve_http2's wait for the
    // reader.
    connection->reader_finished();
}

Task<error_code> write_loop(Connection& connection, Transport& socket) {
    std::string out;
    for (;;) {
        // Checked at the top of each pass, so a read error or EOF ends the connection before
        // anything more is written, while a pending GOAWAY lets the loop go on flushing.
        if (auto why = connection.ended()) co_return *why;
        out.clear();
        if (!connection.gather(out))
            co_return make_error_code(ConnectionError::http2_protocol_error);
        if (!out.empty()) {
            error_code ec;
            co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(kAwait, ec));
            // A client that does not take its GOAWAY is cut off (see terminate()).
            if (ec) co_return connection.ended().value_or(ec);
            // After a write, gather again: handlers and the reader may have queued more in the
            // meantime.
            continue;
        }
        // Nothing to send: the loop ends only if nghttp2 wants neither to read nor to write.
        if (connection.finished()) {
            if (connection.sent_error_goaway())
                co_return make_error_code(ConnectionError::http2_protocol_error);
            co_return error_code{};
        }
        // Released before sleeping; a busy connection keeps the capacity from pass to pass through
        // clear().
        out = std::string();  // an idle connection keeps no send buffer
        co_await connection.wait_writer();
    }
}

}  // namespace

Task<error_code> serve_http2(Transport& socket, QuarnService& service,
                             std::uint64_t max_request_body, Drain* drain,
                             const ConnectionSettings& settings) {
    // Shared: read_loop and the stream tasks hold their own references, and the last one to go
    // frees nghttp2.
    auto connection = std::make_shared<Connection>(socket, service, max_request_body, settings);
    if (const int rv = connection->start(); rv != 0) {
        QUARN_LOG(log::Level::Debug, "quarn_core::http2",
                  fmt::format("HTTP/2 session not created: {}", nghttp2_strerror(rv)));
        co_return make_error_code(ConnectionError::http2_protocol_error);
    }
    // The watch calls refuse_new_streams() if draining begins later; the raw pointer is used while
    // `connection` lives in this frame, and the watch, declared after it, is destroyed first.
    Drain::Watch watch(drain, socket.get_executor(),
                       [raw = connection.get()] { raw->refuse_new_streams(); });
    // Already draining when the connection came: new streams are refused from the start.
    if (watch.draining()) connection->refuse_new_streams();
    // A connection that never sends a request ends after the keep-alive time-out.
    connection->watch_idle();
    asio::co_spawn(socket.get_executor(), read_loop(connection, socket), asio::detached);
    const error_code result = co_await write_loop(*connection, socket);
    // The writer is done: streams fail, nghttp2 is freed, timers stop.
    connection->shut();
    // The reader borrows the socket: it must be gone before the socket is.
    if (!connection->reader_done()) {
        error_code ignored;
        // Cancelling completes the pending read; read_loop then sees closed() and finishes.
        socket.cancel(ignored);
    }
    // reader_finished() notifies writer_wake_, so this loop wakes to check again.
    while (!connection->reader_done())
        co_await connection->wait_writer();
    // The writer's result; a read error or EOF has already shaped it through ended().
    co_return result;
}

}  // namespace quarn::core
