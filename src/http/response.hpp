#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/bytes.hpp"

namespace quarn::http {

inline constexpr std::string_view kNotFoundBody = R"({"detail":"Not Found"})";
inline constexpr std::string_view kInternalErrorBody = R"({"detail":"Internal Server Error"})";
inline constexpr std::string_view kPayloadTooLargeBody = R"({"detail":"Request body too large"})";
inline constexpr std::string_view kConversionFailureBody = "Internal Server Error";
inline constexpr std::string_view kServiceUnavailableBody = "Service Unavailable";

struct Header {
    std::string name;
    std::string value;  // bytes, not necessarily text

    friend bool operator==(const Header&, const Header&) = default;
};

// A response built natively: status, ordered headers (duplicates allowed) and a whole body.
struct HttpResponse {
    std::vector<Header> headers;
    Bytes body;
    std::uint16_t status = 200;

    HttpResponse() = default;
    explicit HttpResponse(std::uint16_t status_code) : status(status_code) {}

    static HttpResponse not_found();
    static HttpResponse internal_error();
    static HttpResponse payload_too_large();
    // A WebSocket handshake refused before any session (the application closed first, or
    // no route takes it): 403, no body, and the connection closes.
    static HttpResponse handshake_forbidden();
    // Over the concurrency limit: 503 in plain text, and the connection closes.
    static HttpResponse service_unavailable();

    // Appends; an existing header of the same name stays.
    HttpResponse& header(std::string_view name, std::string_view value) &;
    HttpResponse&& header(std::string_view name, std::string_view value) && {
        return std::move(header(name, value));
    }

    // Adds content-type: application/json and replaces the body with a copy. Not validated.
    HttpResponse& json(std::string_view body_bytes) &;
    HttpResponse&& json(std::string_view body_bytes) && { return std::move(json(body_bytes)); }
};

}  // namespace quarn::http
