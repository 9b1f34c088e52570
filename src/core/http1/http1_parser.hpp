#pragma once

// The request parser of HTTP/1.1 connections, apart from the socket: how it is set up for
// each request and how the bytes that arrived go through it. The connection reads the
// socket between these steps; the fuzz targets feed them directly.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/handler.hpp"
#include "core/runtime/asio.hpp"

namespace quarn::core::http1 {

// Beast allocates every parsed header field on its own. One connection's request heads
// share a block instead, reused from one request to the next; a head that does not fit
// takes the rest from the heap.
class HeadArena {
public:
    static constexpr std::size_t kSize = 2048;

    void* allocate(std::size_t n, std::size_t align);
    void deallocate(void* p) noexcept;
    // Only once nothing allocated for the previous head is alive.
    void reset() noexcept { used_ = 0; }

private:
    std::unique_ptr<unsigned char[]> block_;
    std::size_t used_ = 0;
};

template <class T>
struct HeadAllocator {
    using value_type = T;
    HeadArena* arena;

    explicit HeadAllocator(HeadArena* a) noexcept : arena(a) {}
    template <class U>
    HeadAllocator(const HeadAllocator<U>& other) noexcept : arena(other.arena) {}

    T* allocate(std::size_t n) {
        return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { arena->deallocate(p); }

    template <class U>
    bool operator==(const HeadAllocator<U>& other) const noexcept {
        return arena == other.arena;
    }
};

using Parser =
    boost::beast::http::request_parser<boost::beast::http::buffer_body, HeadAllocator<char>>;

// A parser is made for each request, its head in the connection's arena:
//   Parser parser(std::piecewise_construct, std::make_tuple(),
//                 std::make_tuple(HeadAllocator<char>(&arena)));
// The arena may be reset only once the previous request's parser is gone.

// The server's limits, set on each new parser; `max_request_body` 0 is no limit.
void set_limits(Parser& parser, std::uint64_t max_request_body);

// Parses the head from what `buffer` holds, consuming what it used. need_more: the head is
// not complete, read more and call again.
error_code parse_head(Parser& parser, boost::beast::flat_buffer& buffer);

// After the head: 0 when its framing can be trusted, else the status to refuse the request
// with (400, or 501 for a transfer coding other than chunked).
std::uint16_t refused_framing(const Parser& parser);

// Whether the request lets another follow it on the connection.
bool keep_alive(const Parser& parser);

// Parses body bytes from what `buffer` holds into `out`, consuming what it used; returns
// how many it wrote. Nothing written and no error with the parser not done: read more.
// A chunk line or trailer section past limits::kMaxChunkHeaderBytes fails with
// ConnectionError::invalid_request_body.
std::size_t parse_body(Parser& parser, boost::beast::flat_buffer& buffer, char* out,
                       std::size_t size, error_code& ec);

// The head as handlers see it.
RequestHead request_head(const Parser& parser);

// The input ended: a head or body cut short becomes partial_message.
error_code parse_eof(Parser& parser);

}  // namespace quarn::core::http1
