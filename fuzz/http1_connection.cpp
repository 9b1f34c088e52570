// Bytes from an HTTP/1.1 client into the server's own connection code, in several reads,
// with a handler that reads, feeds, echoes and streams bodies, answers with odd heads and
// echoes WebSocket messages: keep-alive, pipelining, 100-continue, unread bodies, refused
// requests and upgrades all run as they do on a real connection. Nothing may crash, leak
// or hang.

#include "pieces.hpp"
#include "support/exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace support = quarn::support;
    support::exchange_connection({quarn::fuzz::pieces(quarn::fuzz::text(data, size), 4096)},
                                 {support::Protocol::http1});
    return 0;
}
