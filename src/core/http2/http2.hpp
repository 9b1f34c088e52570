#pragma once

#include <cstdint>
#include <memory>

#include "core/config.hpp"
#include "core/net/transport.hpp"
#include "core/runtime/asio.hpp"
#include "core/runtime/drain.hpp"

namespace quarn::core {

class QuarnService;

// One connection served as HTTP/2 with prior knowledge; the same limit. Once `drain`
// begins, a GOAWAY refuses new streams and the connection ends when the open ones have.
// Of `settings`, the access log, the default headers and the keep-alive time-out apply
// (a connection with no stream for that long gets a GOAWAY). `drain` may be null.
Task<error_code> serve_http2(Transport& socket, QuarnService& service,
                             std::uint64_t max_request_body, Drain* drain,
                             const ConnectionSettings& settings);

}  // namespace quarn::core
