#pragma once

// One connection of the server's own protocol code, served in-process (service.cpp) to a
// client that sends given bytes: what the in-process protocol tests see of it. Declarations
// only, so that a test compiles without the server's headers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::support {

enum class Protocol { http1, http2 };

struct ConnectionOptions {
    Protocol protocol = Protocol::http1;
    // Small, so that bodies reach the 413 path.
    std::uint64_t max_request_body = 1 << 16;
};

// What a client saw of one connection.
struct Exchange {
    std::string received;  // everything the server sent
    // Whether the server had ended the connection once it had done all it could with the
    // client's bytes, before the client ended its side.
    bool closed = false;
};

// Serves one connection (serve_connection() in service.hpp) to a client that sends each
// flight, its pieces one write each, and lets the server do all it can with it before the
// next; then it ends its side, and the connection runs to its end.
Exchange exchange_connection(const std::vector<std::vector<std::string_view>>& flights,
                             ConnectionOptions options = {});

}  // namespace quarn::support
