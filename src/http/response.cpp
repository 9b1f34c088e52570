/*
 * Builds HttpResponse values: fixed error responses with static bodies that are referenced, not
 * copied, and appending helpers for headers and JSON bodies.
 */
#include "http/response.hpp"

namespace quarn::http {

HttpResponse HttpResponse::not_found() {
    HttpResponse r(404);
    r.headers.push_back({"content-type", "application/json"});
    r.body = Bytes::from_static(kNotFoundBody);
    return r;
}

// The body stays a default, empty Bytes.
HttpResponse HttpResponse::handshake_forbidden() {
    HttpResponse r(403);
    r.headers.push_back({"content-type", "text/plain"});
    r.headers.push_back({"connection", "close"});
    return r;
}

HttpResponse HttpResponse::service_unavailable() {
    HttpResponse r(503);
    r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
    r.headers.push_back({"connection", "close"});
    r.body = Bytes::from_static(kServiceUnavailableBody);
    return r;
}

HttpResponse HttpResponse::internal_error() {
    HttpResponse r(500);
    r.headers.push_back({"content-type", "application/json"});
    r.body = Bytes::from_static(kInternalErrorBody);
    return r;
}

HttpResponse HttpResponse::payload_too_large() {
    HttpResponse r(413);
    r.headers.push_back({"content-type", "application/json"});
    r.body = Bytes::from_static(kPayloadTooLargeBody);
    return r;
}

// Both strings are copied, so the arguments need not outlive the response. Any header of the same
// name is kept, so this can create duplicates.
HttpResponse& HttpResponse::header(std::string_view name, std::string_view value) & {
    headers.push_back({std::string(name), std::string(value)});
    return *this;
}

HttpResponse& HttpResponse::json(std::string_view body_bytes) & {
    headers.push_back({"content-type", "application/json"});
    // The body is copied because the view may not outlive the response. A content-type added
    // earlier stays, so the response then carries two.
    body = Bytes::copy_of(body_bytes);
    return *this;
}

}  // namespace quarn::http
