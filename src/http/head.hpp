#pragma once

// A response's head, decided once for both protocols: the headers that go out, how the body
// is framed and whether the connection may go on. HTTP/1 and HTTP/2 only serialise it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "http/response.hpp"

namespace quarn::http {

enum class Protocol : std::uint8_t { Http10, Http11, Http2 };

// What the request and its connection decide about the response.
struct RequestFacts {
    Protocol protocol = Protocol::Http11;
    bool head = false;  // a HEAD request
    // HTTP/1: the connection may serve another request after this one as far as the request
    // and the server know: the client did not ask to close, the server is not shutting down,
    // what is left of the request body can be skipped, the connection is not being upgraded.
    bool keep_alive = true;
};

// The application's response, as far as its head depends on it.
struct ResponseFacts {
    std::uint16_t status = 200;
    std::span<const Header> headers;
    // The body's exact size when known before any of it goes out (0 without a body).
    std::optional<std::uint64_t> body_size = 0;
};

// How the body that follows the head is delimited.
struct Framing {
    enum Kind : std::uint8_t {
        None,        // nothing follows the head: a HEAD request, 1xx, 204, 304
        Length,      // `length` bytes, as the head's content-length says
        Chunked,     // HTTP/1.1 chunked coding
        UntilClose,  // HTTP/1.0 without a length: closing the connection ends the body
        Frames,      // HTTP/2 DATA frames, the last one ending the stream
    } kind = None;
    std::uint64_t length = 0;  // Length only

    friend bool operator==(const Framing&, const Framing&) = default;
};

struct Field {
    std::string_view name;
    std::string_view value;

    friend bool operator==(const Field&, const Field&) = default;
};

// The fields of a head, in order. It keeps its room when cleared, and adding a field is a
// store (std::vector's out-of-line insertion showed in the instructions per request).
class FieldList {
public:
    FieldList() { grow(16); }

    void clear() noexcept { size_ = 0; }
    void push_back(Field field) {
        if (size_ == capacity_) grow(2 * capacity_);
        data_[size_++] = field;
    }

    const Field* begin() const noexcept { return data_.get(); }
    const Field* end() const noexcept { return data_.get() + size_; }
    std::size_t size() const noexcept { return size_; }
    const Field& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    void grow(std::size_t capacity);

    std::unique_ptr<Field[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A prepared head. Its fields refer to the response's headers, the default headers, the
// current date (http_date()) and the head itself: they are valid while those are, until the
// next prepare_head(). A connection keeps one from response to response, so that its list
// keeps its room and preparing allocates nothing.
class Head {
public:
    Head() = default;
    Head(const Head&) = delete;  // the fields may point into it
    Head& operator=(const Head&) = delete;

    std::uint16_t status = 200;
    FieldList fields;  // the framing's own included
    Framing framing;
    // HTTP/1: the connection may serve another request once the body has gone out whole.
    bool keep_alive = true;

private:
    friend void prepare_head(Head&, const ResponseFacts&, const RequestFacts&,
                             std::span<const Header>);
    std::array<char, 20> length_text_{};
};

// The rules, for both protocols unless said otherwise:
// - The default headers come first (none for a 101: a switch of protocols carries exactly
//   the headers given), then the application's in order, then a date unless it gave one
//   (again none for a 101).
// - The framing is ours: the application's transfer-encoding goes, and so do content-length
//   headers after the first valid one, any on a 1xx or 204, and invalid ones. HTTP/1 writes
//   the length after the date, with the framing, and none on a 304; HTTP/2 leaves the
//   application's in its place.
// - Without a length, one known in advance is given; else HTTP/1.1 chunks the body, HTTP/1.0
//   sends it until the connection closes, HTTP/2 in frames. A HEAD request's head says what
//   a GET's would, but nothing follows it.
// - HTTP/1: "connection: close" from the application ends the connection; the head says
//   "connection: close" whenever the connection ends after it, "connection: keep-alive" to
//   an HTTP/1.0 client when it does not. A 101 gets neither.
// - HTTP/2: pseudo-headers, connection-specific headers and any with an invalid name or
//   value are left out. Names compare in any case; the connection sends them lower-cased.
void prepare_head(Head& head, const ResponseFacts& response, const RequestFacts& request,
                  std::span<const Header> default_headers = {});

}  // namespace quarn::http
