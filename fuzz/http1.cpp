// HTTP/1.1 requests through the server's own parsing steps: every request a connection
// would read, head and body, until the input ends or the connection would close. The
// input is parsed twice, arriving whole and arriving in small reads; both must give the
// same requests and bodies, and both must fail or neither, or one byte stream could be
// read as different requests depending on how the network cut it. (Which error may
// differ: Beast reports a malformed head at once when it arrives whole, but only at the
// end of the input when it arrived in pieces.)

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http1/http1_parser.hpp"
#include "core/runtime/limits.hpp"
#include "pieces.hpp"

namespace {

namespace http1 = quarn::core::http1;
namespace bhttp = boost::beast::http;
using quarn::core::error_code;

struct Parsed {
    quarn::core::RequestHead head;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    bool keep_alive = false;
    std::string body;
    bool complete = false;  // the body was read to its end

    bool operator==(const Parsed& o) const {
        return head.method == o.head.method && head.target == o.head.target &&
               head.version == o.head.version && head.headers == o.head.headers &&
               content_length == o.content_length && chunked == o.chunked &&
               keep_alive == o.keep_alive && body == o.body && complete == o.complete;
    }
};

struct Outcome {
    std::vector<Parsed> requests;
    error_code end;  // why the connection stopped reading; none when the input ran out
};

class Reader {
public:
    explicit Reader(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}

    // Moves the next read into the buffer; false when the input is over.
    bool read(boost::beast::flat_buffer& buffer) {
        if (next_ == pieces_.size()) return false;
        const std::string_view piece = pieces_[next_++];
        if (piece.empty()) return false;
        auto space = buffer.prepare(piece.size());
        std::memcpy(space.data(), piece.data(), piece.size());
        buffer.commit(piece.size());
        return true;
    }

private:
    std::vector<std::string_view> pieces_;
    std::size_t next_ = 0;
};

Outcome parse_connection(Reader reader, std::uint64_t max_body) {
    Outcome outcome;
    boost::beast::flat_buffer buffer;
    http1::HeadArena arena;
    std::vector<char> chunk(quarn::core::limits::kBodyReadChunk);
    for (;;) {
        arena.reset();
        http1::Parser parser(std::piecewise_construct, std::make_tuple(),
                             std::make_tuple(http1::HeadAllocator<char>(&arena)));
        http1::set_limits(parser, max_body);
        error_code ec;
        for (;;) {
            ec = http1::parse_head(parser, buffer);
            if (ec != bhttp::error::need_more) break;
            if (!reader.read(buffer)) {
                ec = parser.got_some() ? http1::parse_eof(parser) : error_code{};
                break;
            }
        }
        if (ec || !parser.is_header_done()) {
            outcome.end = ec;
            return outcome;
        }
        // Framing the server refuses ends the connection before any body is read.
        if (http1::refused_framing(parser) != 0) {
            outcome.end = bhttp::error::bad_transfer_encoding;
            return outcome;
        }
        Parsed& r = outcome.requests.emplace_back();
        r.head = http1::request_head(parser);
        if (const auto length = parser.content_length()) r.content_length = *length;
        r.chunked = parser.chunked();
        r.keep_alive = http1::keep_alive(parser);
        while (!parser.is_done()) {
            const std::size_t n = http1::parse_body(parser, buffer, chunk.data(), chunk.size(), ec);
            if (ec) break;
            r.body.append(chunk.data(), n);
            if (n > 0 || parser.is_done()) continue;
            if (!reader.read(buffer)) {
                ec = http1::parse_eof(parser);
                break;
            }
        }
        if (ec) {
            outcome.end = ec;
            return outcome;
        }
        r.complete = parser.is_done();
        if (!r.complete) return outcome;
        if (r.content_length && *r.content_length != r.body.size()) {
            std::fprintf(stderr, "body of %zu bytes for a length of %llu\n", r.body.size(),
                         static_cast<unsigned long long>(*r.content_length));
            std::abort();
        }
        if (!r.keep_alive) return outcome;
    }
}

// The same requests; only a body the input cut short may have been delivered to a
// different length before it failed.
bool same_requests(const Outcome& a, const Outcome& b) {
    if (a.requests.size() != b.requests.size()) return false;
    for (std::size_t i = 0; i < a.requests.size(); ++i) {
        Parsed x = a.requests[i];
        Parsed y = b.requests[i];
        if (!x.complete && !y.complete && i + 1 == a.requests.size()) {
            const std::size_t n = std::min(x.body.size(), y.body.size());
            if (x.body.compare(0, n, y.body, 0, n) != 0) return false;
            x.body.clear();
            y.body.clear();
        }
        if (!(x == y)) return false;
    }
    return true;
}

void report(const char* what, const Outcome& whole, const Outcome& split) {
    std::fprintf(stderr,
                 "%s: whole input gave %zu requests ending '%s', reads gave %zu ending '%s'\n",
                 what, whole.requests.size(), whole.end.message().c_str(), split.requests.size(),
                 split.end.message().c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = quarn::fuzz::text(data, size);
    // A small body limit too, so that inputs reach the 413 path.
    for (const std::uint64_t max_body :
         {quarn::core::limits::kMaxRequestBodyBytes, std::uint64_t{64}}) {
        const Outcome whole = parse_connection(Reader({input}), max_body);
        const Outcome split = parse_connection(Reader(quarn::fuzz::pieces(input, 512)), max_body);
        if (!same_requests(whole, split)) report("requests differ", whole, split);
        if (!whole.end != !split.end) report("ends differ", whole, split);
    }
    return 0;
}
