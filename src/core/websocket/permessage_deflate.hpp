#pragma once

// permessage-deflate (RFC 7692) for WebSocket sessions: what the 101 agrees to, and the
// compression of whole messages both ways with zlib's raw deflate. The negotiation
// answers as Python's websockets server does with its defaults, so clients see the same
// agreement under either server.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"

namespace quarn::core {

struct DeflateAgreement {
    bool server_no_context_takeover = false;
    bool client_no_context_takeover = false;
    // The windows the client asked for (0: none asked), which we echo: ours bounds our
    // compressor, the client's bounds its own.
    int server_max_window_bits = 0;
    int client_max_window_bits = 0;

    // The sec-websocket-extensions value of the 101.
    std::string response() const;
};

// The first permessage-deflate offer among the request's sec-websocket-extensions values
// that is well formed and that we can honour; nullopt when there is none.
std::optional<DeflateAgreement> negotiate_deflate(const std::vector<http::Header>& headers);

// One session's compression state, both directions. Loop of one session only.
class MessageDeflate {
public:
    enum class Inflated { Ok, Corrupt, TooLarge };

    explicit MessageDeflate(const DeflateAgreement& agreement);
    ~MessageDeflate();
    MessageDeflate(const MessageDeflate&) = delete;
    MessageDeflate& operator=(const MessageDeflate&) = delete;

    // The payload of one compressed message (the 00 00 ff ff tail left off); false when
    // zlib fails, and the message should then go uncompressed.
    bool compress(std::string_view message, std::string& out);

    // The message a compressed payload holds, at most `limit` bytes of it.
    Inflated decompress(std::string_view payload, std::size_t limit, std::string& out);

private:
    struct Streams;
    std::unique_ptr<Streams> streams_;  // created on first use: idle sessions hold no zlib state
    DeflateAgreement agreement_;
};

}  // namespace quarn::core
