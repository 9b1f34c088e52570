#pragma once

// Every default limit of the server, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quarn::core::limits {

inline constexpr std::size_t kMaxConnections = 65536;
inline constexpr std::chrono::seconds kDrainTimeout{30};
inline constexpr int kListenBacklog = 128;

// HTTP/1 waits on the client (swept once a second, so each may run up to a second over).
// A kept-alive connection with no byte of its next request for this long is closed.
inline constexpr std::chrono::seconds kKeepAliveTimeout{5};
// A request head still incomplete this long after its first byte (a connection's first
// request: after the accept) is answered 408 and the connection closed; a connection that
// sent nothing at all is closed without an answer.
inline constexpr std::chrono::seconds kRequestHeadTimeout{30};
// On a graceful shutdown, an HTTP/1 connection with no byte of a next request is closed at
// once only when its last response (or its accept) is older than this: a client answered
// a moment ago may have its next request on the way, and closing would cut it. One that
// arrives within the grace is served, with `connection: close`.
inline constexpr std::chrono::seconds kDrainIdleGrace{1};
// A request body read that gets no byte for this long ends the connection: 408 when no
// response has begun, the application hears the client gone.
inline constexpr std::chrono::seconds kRequestBodyTimeout{30};

// A request head larger than this is answered with 431.
inline constexpr std::uint32_t kMaxRequestHeaderBytes = 64 * 1024;
// A request body larger than this is answered with 413 (the default; servers may set another).
inline constexpr std::uint64_t kMaxRequestBodyBytes = 64ull * 1024 * 1024;
// Request body chunks (each at most one read or one HTTP/2 frame, 16 KiB) queued toward a
// handler on another thread; while they wait, the connection reads no more of that body.
inline constexpr std::size_t kRequestBodyQueueChunks = 4;
// A body that has arrived whole with its head, up to this size, goes to the handler with
// the head instead of being fed.
inline constexpr std::uint64_t kMaxInlineRequestBody = 64 * 1024;
// Request body bytes a handler left unread that are skipped to keep the connection alive;
// past this the connection is closed instead.
inline constexpr std::uint64_t kMaxDiscardedBodyBytes = 256 * 1024;
// How long, and for how many bytes, a closing connection keeps reading what the client
// still sends, so that the client sees the response instead of a reset.
inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr std::size_t kMaxLingerBytes = 1024 * 1024;
// A chunk-size line (extensions included) or a trailer section still incomplete with more
// than this buffered fails the request body (400): nothing else bounds what it holds.
inline constexpr std::size_t kMaxChunkHeaderBytes = 16 * 1024;
// Size of one read of the request body.
inline constexpr std::size_t kBodyReadChunk = 16 * 1024;
// Response bytes gathered into one write before it is issued.
inline constexpr std::size_t kMaxWriteBatch = 256 * 1024;

// Response body chunks an application has sent that wait for the connection to write them.
// Past either bound the application's send waits for the client to read.
inline constexpr std::size_t kResponseBodyQueueChunks = 1024;
inline constexpr std::size_t kResponseBodyQueueBytes = 1024 * 1024;
// A response body sent from a file: the most one sendfile call hands the kernel (the socket
// takes what fits anyway), and the piece read at a time where the bytes pass through us
// (TLS); HTTP/2 reads one DATA frame's worth at a time.
inline constexpr std::size_t kFileSendStep = 4 * 1024 * 1024;
inline constexpr std::size_t kFileReadChunk = 64 * 1024;

// The largest WebSocket message a client may send, compressed or not; a larger one closes
// the session with 1009.
inline constexpr std::uint64_t kWebSocketMaxMessage = 16ull * 1024 * 1024;
// WebSocket messages queued between a session and its application, in each direction.
// Past either bound the application's send waits for the client to read, or the session
// stops reading the client until the application receives.
inline constexpr std::size_t kWebSocketQueueMessages = 32;
inline constexpr std::size_t kWebSocketQueueBytes = 1024 * 1024;
// A WebSocket session pings its client this often, and closes it (1011) when a ping has
// had no answer this long.
inline constexpr std::chrono::milliseconds kWebSocketPingInterval{20'000};
inline constexpr std::chrono::milliseconds kWebSocketPingTimeout{20'000};

// HTTP/2 connections.
inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 200;
// Receive windows, per stream and for the whole connection: the request body a connection
// buffers before the client waits for handlers to read it.
inline constexpr std::uint32_t kHttp2InitialWindowSize = 1024 * 1024;
inline constexpr std::uint32_t kHttp2ConnectionWindowSize = 1024 * 1024;
inline constexpr std::uint32_t kHttp2MaxFrameSize = 16 * 1024;
// A larger request header list is answered with 431.
inline constexpr std::uint32_t kHttp2MaxHeaderListSize = 16 * 1024;
// Frames gathered for one write; no response body is pulled while this much is queued.
inline constexpr std::size_t kHttp2SendBufferBytes = 400 * 1024;
// Acks and resets queued for a client that does not read; past this it is flooding.
inline constexpr std::size_t kHttp2MaxOutboundAcks = 1024;
// Streams a client may have reset, by RST_STREAM or by a frame that is a stream error: a
// burst, refilled at a steady rate. A client that spends them faster has the server start
// work only to drop it ("rapid reset"), and the connection ends with ENHANCE_YOUR_CALM.
inline constexpr std::uint64_t kHttp2ResetBurst = 1000;
inline constexpr std::uint64_t kHttp2ResetsPerSecond = 33;
// Entries in one SETTINGS frame, and CONTINUATION frames after one HEADERS (a 16 KiB header
// list needs two); past these the client is flooding.
inline constexpr std::size_t kHttp2MaxSettingsEntries = 32;
inline constexpr std::size_t kHttp2MaxContinuations = 8;
// How long the GOAWAY to a flooding client may take to go out; a client that does not read
// it has its connection closed anyway.
inline constexpr std::chrono::seconds kHttp2GoawayTimeout{2};
// Handler tasks of one connection, those of streams the client already reset included;
// past this the connection stops reading until some finish.
inline constexpr std::size_t kHttp2MaxHandlerTasks = 2 * kHttp2MaxConcurrentStreams;
inline constexpr std::size_t kHttp2ReadBufferBytes = 64 * 1024;

}  // namespace quarn::core::limits
