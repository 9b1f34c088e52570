/*
 * Gives each ConnectionError value its text under one error category, and sorts out the errors
 * that mean the peer simply left. make_error_code in the header pairs an enum value with
 * connection_category(), so calling message() on such a code reaches Category::message below.
 */
#include "core/runtime/errors.hpp"

#include <boost/asio/error.hpp>

namespace quarn::core {
namespace {

class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "quarn.connection"; }
    std::string message(int ev) const override {
        // Any int can arrive here, not only a declared enumerator; values outside the enum match
        // no case and fall through to the generic text.
        switch (static_cast<ConnectionError>(ev)) {
            case ConnectionError::http2_preface_without_http2:
                return "HTTP/2 connection preface received but HTTP/2 is not enabled";
            case ConnectionError::http_version_not_supported:
                return "HTTP version not supported";
            case ConnectionError::response_body_too_long:
                return "response body longer than its content-length";
            case ConnectionError::response_body_too_short:
                return "response body shorter than its content-length";
            case ConnectionError::invalid_response_head:
                return "invalid response head";
            case ConnectionError::http2_protocol_error:
                return "HTTP/2 protocol error";
            case ConnectionError::http2_bad_preface:
                return "HTTP/2 connection preface expected but not received";
            case ConnectionError::http2_stream_reset:
                return "HTTP/2 stream reset";
            case ConnectionError::request_body_too_large:
                return "request body larger than the limit";
            case ConnectionError::response_aborted:
                return "response body aborted by its producer";
            case ConnectionError::invalid_request_body:
                return "malformed request body";
            case ConnectionError::unsupported_transfer_coding:
                return "transfer coding not implemented";
            case ConnectionError::request_timeout:
                return "the client sent no request data within the time-out";
            case ConnectionError::response_file_truncated:
                return "response file shorter than when it was opened";
        }
        // Reached for values with no case, such as 0 or 15.
        return "connection error";
    }
};

}  // namespace

const boost::system::error_category& connection_category() noexcept {
    // A single function-local instance serves every code, so codes made in different places share
    // one category and compare equal.
    static const Category category;
    return category;
}

bool is_peer_gone(const boost::system::error_code& ec) noexcept {
    namespace e = boost::asio::error;
    // Only these three errors count. Any other failure, end of file included, returns false and is
    // treated as a connection error.
    return ec == e::connection_reset || ec == e::broken_pipe || ec == e::connection_aborted;
}

}  // namespace quarn::core
