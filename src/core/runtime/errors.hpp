#pragma once

#include <system_error>

#include <boost/system/error_code.hpp>

namespace quarn::core {

// Connection-level failures of our own; everything else is an Asio/Beast error.
enum class ConnectionError {
    http2_preface_without_http2 = 1,
    http_version_not_supported,
    response_body_too_long,
    response_body_too_short,
    invalid_response_head,
    http2_protocol_error,
    http2_bad_preface,
    http2_stream_reset,
    request_body_too_large,
    response_aborted,
    invalid_request_body,
    unsupported_transfer_coding,
    request_timeout,
    response_file_truncated,
};

const boost::system::error_category& connection_category() noexcept;

inline boost::system::error_code make_error_code(ConnectionError e) noexcept {
    return {static_cast<int>(e), connection_category()};
}

// The peer went away (reset, broken pipe): logged at trace, not as a connection error.
bool is_peer_gone(const boost::system::error_code& ec) noexcept;

}  // namespace quarn::core

template <>
struct boost::system::is_error_code_enum<quarn::core::ConnectionError> : std::true_type {};
