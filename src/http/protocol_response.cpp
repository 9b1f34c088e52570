/*
 * Turns an HttpResponse into a Beast response after checking the status range and every header.
 * Any failure gives a fixed plain 500 instead. The token table is built at compile time.
 */
#include "http/protocol_response.hpp"

#include <array>

namespace quarn::http {
namespace {

// RFC 9110 token characters.
constexpr std::array<bool, 256> make_tchar_table() {
    // All 256 entries start false. Only the digits, the letters and the listed symbols become
    // true.
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr auto kTchar = make_tchar_table();

// This response has a body and a matching content-length, but no other header.
ProtocolResponse conversion_failure() {
    ProtocolResponse res;
    res.result(500);
    res.version(11);
    res.body() = Bytes::from_static(kConversionFailureBody);
    res.content_length(kConversionFailureBody.size());
    return res;
}

}  // namespace

bool is_valid_header_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!kTchar[c]) return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) noexcept {
    // Visible ASCII, obs-text, space and tab; any other control byte could split the message.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

ProtocolResponse into_protocol_response(HttpResponse response) {
    if (response.status < 100 || response.status > 999) return conversion_failure();
    ProtocolResponse res;
    res.version(11);
    res.result(response.status);
    for (const Header& h : response.headers) {
        // One bad header discards the whole response, including the headers already inserted.
        if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value)) {
            return conversion_failure();
        }
        res.insert(h.name, h.value);
    }
    const auto status = response.status;
    // Statuses 1xx, 204 and 304 return without the body and without any content-length.
    if (status < 200 || status == 204 || status == 304) {
        // These statuses carry no body on the wire, so none is framed.
        return res;
    }
    res.body() = std::move(response.body);
    // The length always matches the body that is sent.
    res.content_length(res.body().size());
    return res;
}

}  // namespace quarn::http
