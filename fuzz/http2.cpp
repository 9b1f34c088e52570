// Bytes from an HTTP/2 client (after the preface, which the target adds unless the input
// has it) into the server's own HTTP/2 connection code, in several reads, with a handler
// that reads, feeds and streams bodies. Nothing may crash, leak or hang, whatever frames
// arrive and however the connection ends.

#include "pieces.hpp"
#include "support/exchange.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace support = quarn::support;
    std::string input(quarn::fuzz::text(data, size));
    // Most inputs are frames; a few test the preface itself.
    if (!input.starts_with("PRI")) input.insert(0, kPreface);
    support::exchange_connection({quarn::fuzz::pieces(input, 4096)}, {support::Protocol::http2});
    return 0;
}
