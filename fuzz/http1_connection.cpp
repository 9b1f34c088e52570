// Bytes from an HTTP/1.1 client into the server's own connection code, in several reads,
// with a handler that reads, feeds, echoes and streams bodies and answers with odd heads:
// keep-alive, pipelining, 100-continue, unread bodies, refused requests and upgrades all
// run as they do on a real connection. Nothing may crash, leak or hang.

#include "core/server/connection.hpp"
#include "service.hpp"
#include "socket_pair.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quarn::core::QuarnService service = quarn::fuzz::make_service();
    const quarn::core::ConnectionSettings settings;
    // A small body limit, so that inputs reach the 413 path.
    quarn::fuzz::serve_input(
        quarn::fuzz::text(data, size), 4096, [&](quarn::core::Transport& socket) {
            return quarn::core::serve_http1(socket, service, 1 << 16, nullptr, nullptr, settings);
        });
    return 0;
}
