#pragma once

// Kept out of response.hpp: Beast headers are heavy and most code never needs them.

#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string_view>
#include <utility>

#include "http/bytes.hpp"
#include "http/response.hpp"

namespace quarn::http {

// Beast body that sends a Bytes buffer as it is, without copying it.
struct BytesBody {
    using value_type = Bytes;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool IsRequest, class Fields>
        writer(const boost::beast::http::header<IsRequest, Fields>&, const value_type& body)
            : body_(body) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            return {{const_buffers_type(body_.data(), body_.size()), false}};
        }

    private:
        const value_type& body_;
    };
};

using ProtocolResponse = boost::beast::http::response<BytesBody>;

bool is_valid_header_name(std::string_view name) noexcept;
bool is_valid_header_value(std::string_view value) noexcept;

// Never fails: a status outside 100..999 or an invalid header name or value turns the
// whole response into a plain 500 "Internal Server Error" without headers.
ProtocolResponse into_protocol_response(HttpResponse response);

}  // namespace quarn::http
