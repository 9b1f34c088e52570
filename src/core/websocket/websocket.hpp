#pragma once

// A WebSocket session over a connection already upgraded by a 101: frames in become
// native events for the application, the application's native frames go out. The
// framing (RFC 6455: masking, fragments, ping/pong, close handshake) is wslay's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/handler.hpp"
#include "core/runtime/channel.hpp"
#include "core/websocket/permessage_deflate.hpp"

namespace quarn::core {

// The code a session's end carries when the client vanished without a close frame.
inline constexpr std::uint16_t kAbnormalClosure = 1006;

struct WsEvent {
    enum Kind { Connect, Text, Binary, Disconnect } kind = Connect;
    std::string data;  // for Disconnect: the reason the client's close frame gave
    std::uint16_t code = 1000;
};

// The longest close reason a close frame can carry (125 payload bytes less the code).
inline constexpr std::size_t kMaxCloseReason = 123;

struct WsFrame {
    enum Kind { Text, Binary, Close } kind = Text;
    std::string data;  // for Close: the reason, at most kMaxCloseReason bytes
    std::uint16_t code = 1000;
};

// What a queued event or frame counts against a channel's byte bound.
inline std::size_t channel_bytes(const WsEvent& e) noexcept {
    return e.data.size();
}
inline std::size_t channel_bytes(const WsFrame& f) noexcept {
    return f.data.size();
}

// Base64(SHA-1(key + RFC 6455 GUID)).
std::string websocket_accept(std::string_view key);

// Answers a WebSocket upgrade request with its 101 (the accept key, the permessage-deflate
// agreement when `settings` allow one and the client offered it, then the application's
// `headers`, its sec-websocket-protocol among them, already checked) and runs the session on the
// connection once the 101 has gone out. Without an upgradable connection the session never starts,
// and dropping its channel ends tells the application.
Response accept_websocket(const Request& request, std::vector<http::Header> headers,
                          Sender<WsEvent> events, Receiver<WsFrame> frames,
                          const WebSocketSettings& settings);

// `events` should be bounded (the session stops reading the client while it is full) and
// `frames` too (the application's sends wait while it is full).
// Runs until the connection ends. Always ends the events with a Disconnect (code 1006
// when the client sent no close frame) and then releases `events`; `frames` is released
// before that, so a sender that has seen the Disconnect finds the channel closed. When the
// frames end aborted (the application failed), the connection closes without a close frame.
// With `deflate`, messages go out compressed and compressed ones come in, as the 101 agreed.
// A client that does not answer a ping in time gets a 1011 close and the connection ends
// at once; the application hears 1006, as for a client gone without a close.
Task<void> run_websocket_session(UpgradedConnection connection, Sender<WsEvent> events,
                                 Receiver<WsFrame> frames,
                                 std::optional<DeflateAgreement> deflate = std::nullopt,
                                 WebSocketSettings settings = {});

}  // namespace quarn::core
