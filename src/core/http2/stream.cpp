// The stream side of HTTP/2 (stream.hpp): request bodies read as the handler asks, and
// response bodies cut into DATA frames as nghttp2 asks.

#include "core/http2/stream.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/runtime/deadlines.hpp"
#include "log/logging.hpp"

namespace quarn::core::http2 {

// Loops until it has something to return. An error comes first, then the oldest buffered chunk,
// then the end. Otherwise it sleeps on the signal that push, finish and fail notify. Credit for a
// chunk goes back to the client through consume only when the chunk is taken here, not when it
// arrives.
Task<BodyPiece> StreamBody::read() {
    for (;;) {
        if (error_) co_return BodyPiece{{}, true, error_};
        if (!chunks_.empty()) {
            current_ = std::move(chunks_.front());
            chunks_.pop_front();
            unconsumed_ -= current_.size();
            owner_.consume(id_, current_.size());
            // The piece is marked last only if the body has ended and nothing else is buffered.
            // For example, with two chunks queued after finish(), the first read returns
            // last=false and the second returns last=true.
            co_return BodyPiece{current_, ended_ && chunks_.empty(), {}};
        }
        if (ended_) co_return BodyPiece{{}, true, {}};
        // All that came was read, so the client's window is open: the next bytes are its to
        // send, within the request body time-out.
        bool expired = false;
        {
            // Each wait arms a new deadline of body_limit() from now. So the time-out counts
            // silence since the last wake, not time since the body began.
            const auto deadline = Deadlines::of(executor_).add(
                executor_, Deadlines::Clock::now() + owner_.body_limit(), [this, &expired] {
                    expired = true;
                    signal_.notify();
                });
            co_await signal_.wait();
        }
        // The time-out is reported only when the deadline woke the wait and nothing else happened
        // meanwhile. If data, the end or an error arrived at the same moment, the loop serves that
        // instead.
        if (expired && chunks_.empty() && !ended_ && !error_) owner_.body_timed_out(id_);
    }
}

// The phase is set to closed directly; closed is the last phase, so advance would give the same
// result. While a task awaits out->ready(), out and pending are kept alive for it. The file is
// released in every case.
std::size_t Stream::close(error_code why) {
    phase = Phase::closed;
    const std::size_t unread = body.fail(why);
    body.halt_feed();
    if (!waiting) {
        out.reset();
        pending = {};
    }
    file.reset();
    return unread;
}

void Stream::drop_response() noexcept {
    out.reset();
    pending = {};
    file.reset();
}

// Logs the reset at debug level and drops the rest of the response. It then returns the callback
// failure that makes nghttp2 reset the stream.
ssize_t Stream::fail_body(ConnectionError why) {
    QUARN_LOG(log::Level::Debug, "quarn_core::http2",
              fmt::format("HTTP/2 stream {} reset: {}", id, make_error_code(why).message()));
    drop_response();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// Fills the frame in order: leftover pending bytes, then the open file, then a fresh poll of out.
// For example, with length 16384, a pending tail of 10000 bytes and a polled chunk of 20000, the
// frame gets the 10000 and then 6384 of the new chunk. The other 13616 stay in pending for the
// next frame.
ssize_t Stream::fill_data(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    if (!out) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = 0;
    bool eof = false;
    while (n < length) {
        if (pending_offset < pending.size()) {
            const std::size_t take = std::min(length - n, pending.size() - pending_offset);
            std::memcpy(buf + n, pending.data() + pending_offset, take);
            n += take;
            pending_offset += take;
            continue;
        }
        if (file) {
            const std::uint64_t left = file->size() - file_offset;
            if (left == 0) {
                file.reset();
                continue;
            }
            const ssize_t got = file->read(
                buf + n, static_cast<std::size_t>(std::min<std::uint64_t>(length - n, left)),
                file_offset);
            // A read interrupted by a signal is retried at the same offset.
            if (got < 0 && errno == EINTR) continue;
            // Vanished or shrunk: the stream is reset, never ended short.
            if (got <= 0) return fail_body(ConnectionError::response_file_truncated);
            n += static_cast<std::size_t>(got);
            file_offset += static_cast<std::uint64_t>(got);
            continue;
        }
        BodyStream::Poll p = out->poll();
        if (p.state == BodyStream::Poll::End) {
            eof = true;
            break;
        }
        if (p.state == BodyStream::Poll::Aborted) {
            // What is already in this frame goes out first; the next pull resets the stream.
            if (n > 0) return static_cast<ssize_t>(n);
            return fail_body(ConnectionError::response_aborted);
        }
        // Nothing is ready yet: a partly filled frame goes out as it is; an empty one becomes
        // NGHTTP2_ERR_DEFERRED below.
        if (p.state == BodyStream::Poll::Pending) break;
        if (p.state == BodyStream::Poll::File) {
            // With an announced length, a chunk or file that would overrun it resets the stream
            // before any of its bytes are copied.
            if (remaining) {
                if (p.file->size() > *remaining)
                    return fail_body(ConnectionError::response_body_too_long);
                *remaining -= p.file->size();
            }
            file = std::move(p.file);
            file_offset = 0;
            continue;
        }
        // Empty chunks are skipped, so they never produce an empty frame.
        if (p.chunk.empty()) continue;
        if (remaining) {
            if (p.chunk.size() > *remaining)
                return fail_body(ConnectionError::response_body_too_long);
            *remaining -= p.chunk.size();
        }
        pending = std::move(p.chunk);
        pending_offset = 0;
    }
    if (eof) {
        // A body that ends short of its announced length resets the stream instead of ending it
        // cleanly.
        if (remaining && *remaining > 0) return fail_body(ConnectionError::response_body_too_short);
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        out.reset();  // releases the producer as soon as the body is out
        pending = {};
        return static_cast<ssize_t>(n);
    }
    if (n > 0) return static_cast<ssize_t>(n);
    return NGHTTP2_ERR_DEFERRED;
}

}  // namespace quarn::core::http2
