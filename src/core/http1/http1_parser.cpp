#include "core/http1/http1_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <iterator>
#include <limits>

#include "core/runtime/errors.hpp"
#include "core/runtime/limits.hpp"
#include "http/text.hpp"

namespace quarn::core::http1 {

namespace bhttp = boost::beast::http;

void* HeadArena::allocate(std::size_t n, std::size_t align) {
    if (!block_) block_ = std::make_unique<unsigned char[]>(kSize);
    const std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (align <= alignof(std::max_align_t) && at <= kSize && n <= kSize - at) {
        used_ = at + n;
        return block_.get() + at;
    }
    return ::operator new(n);
}

void HeadArena::deallocate(void* p) noexcept {
    const auto* b = static_cast<unsigned char*>(p);
    if (block_ && b >= block_.get() && b < block_.get() + kSize) return;
    ::operator delete(p);
}

void set_limits(Parser& parser, std::uint64_t max_request_body) {
    parser.header_limit(limits::kMaxRequestHeaderBytes);
    // Not boost::none for "no limit": Beast 1.74 then refuses every declared length.
    parser.body_limit(max_request_body != 0 ? max_request_body
                                            : std::numeric_limits<std::uint64_t>::max());
}

error_code parse_head(Parser& parser, boost::beast::flat_buffer& buffer) {
    if (buffer.size() == 0) return bhttp::error::need_more;
    error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    return ec;
}

// RFC 9112 6.1 and 6.3. Beast takes a Transfer-Encoding that does not end in chunked for
// no body at all, and lets a Content-Length stand beside one without chunked: either way
// the body would be read as the next request.
std::uint16_t refused_framing(const Parser& parser) {
    // One walk over the fields in order, comparing their known names: cheaper per request
    // than two lookups by name.
    bool coded = false;
    bool length = false;
    int chunked = 0;
    bool chunked_last = false;
    bool other = false;
    for (const auto& field : parser.get()) {
        if (field.name() == bhttp::field::content_length) length = true;
        if (field.name() != bhttp::field::transfer_encoding) continue;
        coded = true;
        std::string_view list(field.value().data(), field.value().size());
        while (!list.empty()) {
            const std::string_view coding = http::next_item(list);
            if (coding.empty()) continue;
            chunked_last = http::iequals(coding, "chunked");
            if (chunked_last) {
                ++chunked;
            } else {
                other = true;
            }
        }
    }
    if (!coded) return 0;
    if (length || !chunked_last || chunked != 1) return 400;
    // A coding we cannot undo would reach the handler still applied.
    return other ? 501 : 0;
}

bool keep_alive(const Parser& parser) {
    const auto& req = parser.get();
    // HTTP/1.0 has no chunked coding: whatever framed this one, the next request is not to
    // be looked for after it.
    return req.keep_alive() &&
           (req.version() >= 11 || req.find(bhttp::field::transfer_encoding) == req.end());
}

namespace {

// Whether the buffered bytes may be the size line of the last chunk: "0", then the end of
// the line.
bool may_be_last_chunk(const boost::beast::flat_buffer& buffer) {
    const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    return bytes.starts_with('0') && bytes.find('\n') != std::string_view::npos;
}

}  // namespace

std::size_t parse_body(Parser& parser, boost::beast::flat_buffer& buffer, char* out,
                       std::size_t size, error_code& ec) {
    ec = {};
    auto& body = parser.get().body();
    body.data = out;
    body.size = size;
    while (buffer.size() != 0) {
        // Beast 1.74 asserts when, having seen the last chunk's size line without the end
        // of the trailers, it is handed fewer than 5 bytes ("0\r\n", then one more byte
        // arrives). The last chunk needs 5 bytes to be acted on: wait for them.
        if (parser.chunked() && buffer.size() < 5 && may_be_last_chunk(buffer)) return 0;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        const bool starved = ec == bhttp::error::need_more || used == 0;
        if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
        if (ec) return 0;
        // Starved, what is buffered is one incomplete chunk line or trailer section.
        if (starved && buffer.size() > limits::kMaxChunkHeaderBytes) {
            ec = ConnectionError::invalid_request_body;
            return 0;
        }
        const std::size_t n = size - body.size;
        if (n > 0 || parser.is_done() || starved) return n;
    }
    return 0;
}

RequestHead request_head(const Parser& parser) {
    const auto& req = parser.get();
    const auto sv = [](boost::beast::string_view s) { return std::string(s.data(), s.size()); };
    RequestHead head;
    head.method = sv(req.method_string());
    head.target = sv(req.target());
    head.version = req.version();
    // Counted first: growing by push_back reallocates the vector several times per request.
    head.headers.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
    for (const auto& field : req) {
        head.headers.push_back({sv(field.name_string()), sv(field.value())});
    }
    return head;
}

error_code parse_eof(Parser& parser) {
    error_code ec;
    parser.put_eof(ec);
    return ec;
}

}  // namespace quarn::core::http1
