#pragma once

// One HTTP/2 stream: where it is in its life, its request body fed by DATA frames, and its
// response body cut into DATA frames. The connection (http2.cpp) owns the streams and the
// nghttp2 session; everything here runs on the connection's executor.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/access.hpp"
#include "core/body_file.hpp"
#include "core/handler.hpp"
#include "core/meter.hpp"
#include "core/runtime/asio.hpp"
#include "core/runtime/errors.hpp"
#include "core/runtime/signal.hpp"

namespace quarn::core::http2 {

// What a stream's request body needs from its connection.
class StreamOwner {
public:
    // Gives `size` bytes of flow-control credit of stream `id` back to the client.
    virtual void consume(std::int32_t id, std::size_t size) = 0;
    // The request body time-out: the longest the client may send nothing while a handler
    // waits; body_timed_out() when it did.
    virtual std::chrono::steady_clock::duration body_limit() const noexcept = 0;
    virtual void body_timed_out(std::int32_t id) = 0;

protected:
    ~StreamOwner() = default;
};

// A request body fed by DATA frames. Flow-control credit goes back to the client only as
// the handler reads, so a slow handler slows the client down.
class StreamBody final : public RequestBody {
public:
    StreamBody(StreamOwner& owner, std::int32_t id, const asio::any_io_executor& executor)
        : owner_(owner), id_(id), executor_(executor), signal_(executor) {}

    Task<BodyPiece> read() override;
    std::optional<std::uint64_t> content_length() const noexcept override { return length_; }
    std::optional<std::uint64_t> arrived() const noexcept override {
        if (!ended_ || error_) return std::nullopt;
        return unconsumed_;
    }

    void set_length(std::optional<std::uint64_t> length) noexcept { length_ = length; }
    bool accepting() const noexcept { return !ended_ && !error_; }
    std::uint64_t received() const noexcept { return received_; }

    void push(std::string_view data) {
        chunks_.emplace_back(data);
        unconsumed_ += data.size();
        received_ += data.size();
        signal_.notify();
    }

    void finish() {
        ended_ = true;
        signal_.notify();
    }

    // Ends the body with `ec` (unless it was read to its end) and drops what is buffered;
    // returns the dropped bytes, whose flow-control credit the caller gives back.
    std::size_t fail(error_code ec) {
        if (!error_ && !(ended_ && chunks_.empty())) error_ = ec;
        chunks_.clear();
        signal_.notify();
        return std::exchange(unconsumed_, 0);
    }

private:
    StreamOwner& owner_;  // outlives the body: every holder of a stream holds both
    const std::int32_t id_;
    asio::any_io_executor executor_;
    Signal signal_;
    std::deque<std::string> chunks_;
    std::string current_;
    std::size_t unconsumed_ = 0;
    std::uint64_t received_ = 0;
    std::optional<std::uint64_t> length_;
    error_code error_;
    bool ended_ = false;
};

// Where a stream is in its life, in order. It only moves forward (Stream::advance), so a
// late event never undoes an earlier one: a reset stream stays closed, a response once
// given is never given again.
enum class Phase : std::uint8_t {
    head,            // its header block is still arriving
    head_too_large,  // ... and has outgrown the header list limit: a 431 when it is complete
    handling,        // a complete request: its handler runs, or a native answer is due
    refused,         // nghttp2 will reset it for a frame it refused: no handler starts for it
    responded,       // a response went to nghttp2; the handler's own is dropped
    closed,          // reset or finished: nothing more goes to nghttp2 for it
};

struct Stream : std::enable_shared_from_this<Stream> {
    Stream(StreamOwner& owner, std::int32_t stream_id, const asio::any_io_executor& executor)
        : id(stream_id), body(owner, stream_id, executor) {
        request.body = &body;
    }

    void advance(Phase to) noexcept {
        if (to > phase) phase = to;
    }
    bool begun() const noexcept { return phase >= Phase::handling; }
    bool responded() const noexcept { return phase >= Phase::responded; }
    bool closed() const noexcept { return phase == Phase::closed; }

    // Closes the stream: its body fails with `why` and stops being fed, the response body
    // is released unless a task still awaits it. Returns the request bytes no handler will
    // read, whose window credit the caller gives back.
    std::size_t close(error_code why);
    // Drops what is left of the response (the stream is being reset).
    void drop_response() noexcept;

    // Fills one DATA frame of the response into `buf`: the bytes written (NGHTTP2_DATA_FLAG_EOF
    // in `flags` at the end), NGHTTP2_ERR_DEFERRED when the body has nothing ready (the caller
    // awaits out->ready() and resumes the stream), or NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE
    // when the body broke its promise (the stream is reset).
    ssize_t fill_data(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

    const std::int32_t id;
    Phase phase = Phase::head;
    Request request;
    StreamBody body;
    std::string authority;
    std::size_t header_bytes = 0;
    bool head_request = false;
    AccessRecord access;       // begun with the request, written when the stream closes
    RequestMeter meter;        // begun with a request its handler takes
    std::uint16_t status = 0;  // of the response given; 0: none yet

    // The response body. Not a phase: a task may await it whatever the stream's phase.
    bool waiting = false;  // a task awaits out->ready(); out must stay alive for it
    std::unique_ptr<BodyStream> out;
    http::Bytes pending;  // the part of a chunk that did not fit into the last frame
    std::size_t pending_offset = 0;
    std::shared_ptr<const BodyFile> file;  // a file being sent, read frame by frame
    std::uint64_t file_offset = 0;
    std::optional<std::uint64_t> remaining;  // of the announced length

private:
    ssize_t fail_body(ConnectionError why);
};

}  // namespace quarn::core::http2
