#pragma once

#include <cstdint>
#include <memory>

#include "core/config.hpp"
#include "core/net/transport.hpp"
#include "core/runtime/asio.hpp"
#include "core/runtime/drain.hpp"

namespace quarn::core {

class QuarnService;

// One connection served as HTTP/1.1 (keep-alive, pipelining, upgrades). Request bodies
// longer than `max_request_body` (0: no limit) are answered with 413. Once `drain` begins,
// a connection waiting for its next request closes, and one with a request under way
// closes after its response. A client slower than `settings` allow loses the connection.
// `settings` (the server's, shared) must outlive the task; `drain` and `slot` may be null.
Task<error_code> serve_http1(Transport& socket, QuarnService& service,
                             std::uint64_t max_request_body, std::shared_ptr<Drain> drain,
                             std::shared_ptr<void> slot, const ConnectionSettings& settings);

}  // namespace quarn::core
