// Bytes from an HTTP/2 client (after the preface, which the target adds unless the input
// has it) into the server's own HTTP/2 connection code, in several reads, with a handler
// that reads, feeds and streams bodies. Nothing may crash, leak or hang, whatever frames
// arrive and however the connection ends.

#include "core/server/connection.hpp"
#include "service.hpp"
#include "socket_pair.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(quarn::fuzz::text(data, size));
    // Most inputs are frames; a few test the preface itself.
    if (!input.starts_with("PRI")) input.insert(0, kPreface);

    quarn::core::QuarnService service = quarn::fuzz::make_service();
    const quarn::core::ConnectionSettings settings;
    // A small body limit, so that inputs reach the 413 and reset paths.
    quarn::fuzz::serve_input(input, 4096, [&](quarn::core::Transport& socket) {
        return quarn::core::serve_http2(socket, service, 1 << 16, nullptr, settings);
    });
    return 0;
}
