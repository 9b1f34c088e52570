/*
 * Refuses every HTTP/2 connection with http2_protocol_error, without using the socket.
 */
#include "core/connection.hpp"
#include "core/errors.hpp"

namespace quarn::core {

Task<error_code> serve_http2(tcp::socket&, QuarnService&) {
    co_return make_error_code(ConnectionError::http2_protocol_error);
}

}  // namespace quarn::core
