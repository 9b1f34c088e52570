// WebSocket on the wire, in-process: an HTTP/1.1 upgrade, then the client's masked frames;
// the 101 and the server's frames back (unmasked), for each row whether the bytes arrive
// whole (the frames then come with the upgrade request) or one per read. The application
// echoes every message.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_exchange.hpp"

namespace quarn::protocol_test {
namespace {

// RFC 6455's own example key and its accept value.
const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
const std::string k101 =
    "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
    "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

// A frame's first byte: the flags and the opcode.
constexpr std::uint8_t FIN = 0x80, RSV1 = 0x40;
constexpr std::uint8_t CONTINUATION = 0, TEXT = 1, BINARY = 2, CLOSE = 8, PING = 9, PONG = 10;

// A client's frame: masked, as a client must send it (RFC 6455's example key).
std::string masked(std::uint8_t first, std::string_view payload) {
    static constexpr unsigned char kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string out(1, static_cast<char>(first));
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    }
    out.append(reinterpret_cast<const char*>(kKey), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += static_cast<char>(payload[i] ^ kKey[i % 4]);
    return out;
}

// A server's frame: unmasked.
std::string plain(std::uint8_t first, std::string_view payload) {
    std::string out(1, static_cast<char>(first));
    out += static_cast<char>(payload.size());
    out.append(payload);
    return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason = "") {
    std::string out;
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xff);
    out.append(reason);
    return out;
}

// RFC 7692's "Hello" compressed, in one message.
const std::string kCompressedHello("\xf2\x48\xcd\xc9\xc9\x07\x00", 7);

const std::string kClientClose = masked(FIN | CLOSE, close_payload(1000));
const std::string kServerClose = plain(FIN | CLOSE, close_payload(1000));

struct Row {
    const char* name;
    std::string extra_headers;  // of the upgrade request
    // Flights of frames: the first goes with the upgrade request, each next one once the
    // server has done all it can with those before (a close sent at once behind a message
    // could end the session before the application's answer).
    std::vector<std::string> frames;
    std::string response;  // after the 101's status line and fixed headers
    bool closed;           // the server ended the connection before the client did
};

// Failures name the row, not its bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

const Row kRows[] = {
    {"a text message echoed, then the close handshake",
     "",
     {masked(FIN | TEXT, "Hello"), kClientClose},
     "\r\n" + plain(FIN | TEXT, "Hello") + kServerClose,
     true},
    {"a binary message echoed",
     "",
     {masked(FIN | BINARY, std::string("\0\1\2", 3)), kClientClose},
     "\r\n" + plain(FIN | BINARY, std::string("\0\1\2", 3)) + kServerClose,
     true},
    {"a message of 200 bytes (a 16-bit length)",
     "",
     {masked(FIN | TEXT, std::string(200, 'a')), kClientClose},
     std::string("\r\n\x81\x7e\x00\xc8", 6) + std::string(200, 'a') + kServerClose,
     true},
    {"a fragmented message echoed whole",
     "",
     {masked(TEXT, "Hel") + masked(FIN | CONTINUATION, "lo"), kClientClose},
     "\r\n" + plain(FIN | TEXT, "Hello") + kServerClose,
     true},
    {"a ping between fragments answered with a pong",
     "",
     {masked(TEXT, "Hel") + masked(FIN | PING, "hi") + masked(FIN | CONTINUATION, "lo"),
      kClientClose},
     "\r\n" + plain(FIN | PONG, "hi") + plain(FIN | TEXT, "Hello") + kServerClose,
     true},
    {"a close with a reason echoes its code and reason",
     "",
     {masked(FIN | CLOSE, close_payload(1001, "bye"))},
     "\r\n" + plain(FIN | CLOSE, close_payload(1001, "bye")),
     true},
    {"a close without a code is answered by one without",
     "",
     {masked(FIN | CLOSE, "")},
     "\r\n" + plain(FIN | CLOSE, ""),
     true},
    {"permessage-deflate: RFC 7692's compressed Hello",
     "Sec-WebSocket-Extensions: permessage-deflate\r\n",
     {masked(FIN | RSV1 | TEXT, kCompressedHello), kClientClose},
     "sec-websocket-extensions: permessage-deflate\r\n\r\n" +
         plain(FIN | RSV1 | TEXT, kCompressedHello) + kServerClose,
     true},
    // Frames the session refuses: a close with the code that says why.
    {"an unmasked frame",
     "",
     {plain(FIN | TEXT, "Hello")},
     "\r\n" + plain(FIN | CLOSE, close_payload(1002)),
     true},
    {"text that is not UTF-8",
     "",
     {masked(FIN | TEXT, "\xff\xfe")},
     "\r\n" + plain(FIN | CLOSE, close_payload(1007)),
     true},
    {"a close code no endpoint may send",
     "",
     {masked(FIN | CLOSE, close_payload(1005))},
     "\r\n" + plain(FIN | CLOSE, close_payload(1002)),
     true},
    {"a continuation with no message under way",
     "",
     {masked(FIN | CONTINUATION, "lo")},
     "\r\n" + plain(FIN | CLOSE, close_payload(1002)),
     true},
    {"a compressed frame without the extension agreed",
     "",
     {masked(FIN | RSV1 | TEXT, kCompressedHello)},
     "\r\n" + plain(FIN | CLOSE, close_payload(1002)),
     true},
};

class WebSocketExchange : public ::testing::TestWithParam<std::tuple<Row, Split>> {};

TEST_P(WebSocketExchange, AnswersAsTheRowSays) {
    const auto& [row, split] = GetParam();
    std::vector<std::string> flights = row.frames;
    flights.front().insert(0, kUpgrade + row.extra_headers + "\r\n");
    const support::Exchange seen = run(flights, split);
    EXPECT_EQ(seen.received, k101 + row.response);
    EXPECT_EQ(seen.closed, row.closed);
}

INSTANTIATE_TEST_SUITE_P(Rows, WebSocketExchange,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(Split::whole, Split::bytes)),
                         row_name<Row>);

}  // namespace
}  // namespace quarn::protocol_test
