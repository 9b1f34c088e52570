// HTTP/2 on the wire, in-process: the client's preface and frames (header blocks made by
// nghttp2's HPACK encoder), and the server's frames back as a transcript (header blocks
// read by nghttp2's decoder), for each row whether the bytes arrive whole or one per read.

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol_exchange.hpp"

namespace quarn::protocol_test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Frame type codes as HTTP/2's frame header carries them.
constexpr std::uint8_t DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, GOAWAY = 7,
                       WINDOW_UPDATE = 8;
// Flag bits. END_STREAM and ACK are both bit 1 and are read according to the frame type.
constexpr std::uint8_t END_STREAM = 1, ACK = 1, END_HEADERS = 4;

// The client connection preface HTTP/2 requires before any frame.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Builds one frame header: a 3-byte payload length, a type byte, a flags byte and a 4-byte stream
// id, all big-endian, then the payload. The length is not checked against any frame size limit, so
// a row can send a 20000-byte PING.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
    std::string out;
    const std::size_t n = payload.size();
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    // Writes the stream id most significant byte first: stream 3 becomes 00 00 00 03.
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(stream >> shift);
    out.append(payload);
    return out;
}

// A client connection's bytes, in flights: the preface, then frames; header blocks share
// one encoder, as they share the connection's compression state.
class Client {
public:
    // 4096 is the encoder's maximum dynamic table size, HPACK's default. Without an encoder no row
    // can be built, so a failure aborts.
    Client() {
        nghttp2_hd_deflater* raw = nullptr;
        if (nghttp2_hd_deflate_new(&raw, 4096) != 0) std::abort();
        deflater_.reset(raw);
    }
    Client& preface() { return raw(kPreface); }
    // Appends to the current, last flight, which always exists because flights_ starts with one
    // empty string.
    Client& raw(std::string_view bytes) {
        flights_.back().append(bytes);
        return *this;
    }
    // What follows goes once the server has done all it can with what came before.
    Client& then() {
        flights_.emplace_back();
        return *this;
    }
    Client& settings() { return raw(frame(SETTINGS, 0, 0, "")); }
    // Each call updates the shared encoder's dynamic table, so header blocks must reach the server
    // in the order they are built: the server's decoder keeps the matching table. The nghttp2_nv
    // entries point into fields, which must outlive the encoding.
    Client& headers(std::uint32_t stream, std::uint8_t flags, const Fields& fields) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        // The block is sized by the encoder's worst-case bound, then cut to the count it reports
        // written.
        std::string block(nghttp2_hd_deflate_bound(deflater_.get(), nva.data(), nva.size()), '\0');
        const auto n =
            nghttp2_hd_deflate_hd(deflater_.get(), reinterpret_cast<std::uint8_t*>(block.data()),
                                  block.size(), nva.data(), nva.size());
        // A negative result is an nghttp2 error. A row cannot be built without its block, so the
        // test aborts.
        if (n < 0) std::abort();
        block.resize(static_cast<std::size_t>(n));
        return raw(frame(HEADERS, flags, stream, block));
    }
    Client& data(std::uint32_t stream, std::uint8_t flags, std::string_view payload) {
        return raw(frame(DATA, flags, stream, payload));
    }
    // Returns a copy, so a Client built inline in a row's initializer can be discarded at once.
    std::vector<std::string> flights() const { return flights_; }

private:
    struct Free {
        void operator()(nghttp2_hd_deflater* d) const { nghttp2_hd_deflate_del(d); }
    };
    std::unique_ptr<nghttp2_hd_deflater, Free> deflater_;
    // Starts with one empty flight so that raw has a back() to append to before any then().
    std::vector<std::string> flights_ = std::vector<std::string>(1);
};

// The four pseudo-headers a request needs. The :path row leaves out :path by hand instead.
Fields get(std::string path) {
    return {
        {":method", "GET"}, {":scheme", "http"}, {":path", std::move(path)}, {":authority", "x"}};
}
Fields post(std::string path) {
    return {
        {":method", "POST"}, {":scheme", "http"}, {":path", std::move(path)}, {":authority", "x"}};
}

// Reads up to four bytes as a big-endian number: 00 01 00 gives 0, then 1, then 256.
std::uint32_t be(std::string_view bytes) {
    std::uint32_t n = 0;
    for (unsigned char c : bytes)
        n = n << 8 | c;
    return n;
}

// Names indexed by HTTP/2 error code. A code past the table is shown as its number, for example
// error 14.
std::string error_name(std::uint32_t code) {
    static const char* const kNames[] = {"NO_ERROR",
                                         "PROTOCOL_ERROR",
                                         "INTERNAL_ERROR",
                                         "FLOW_CONTROL_ERROR",
                                         "SETTINGS_TIMEOUT",
                                         "STREAM_CLOSED",
                                         "FRAME_SIZE_ERROR",
                                         "REFUSED_STREAM",
                                         "CANCEL",
                                         "COMPRESSION_ERROR",
                                         "CONNECT_ERROR",
                                         "ENHANCE_YOUR_CALM",
                                         "INADEQUATE_SECURITY",
                                         "HTTP_1_1_REQUIRED"};
    return code < std::size(kNames) ? kNames[code] : "error " + std::to_string(code);
}

// Setting ids start at 1, so index 0 is an unused placeholder, and 0 or an id past the table is
// shown as its number.
std::string setting_name(std::uint32_t id) {
    static const char* const kNames[] = {"",
                                         "HEADER_TABLE_SIZE",
                                         "ENABLE_PUSH",
                                         "MAX_CONCURRENT_STREAMS",
                                         "INITIAL_WINDOW_SIZE",
                                         "MAX_FRAME_SIZE",
                                         "MAX_HEADER_LIST_SIZE"};
    return id > 0 && id < std::size(kNames) ? kNames[id] : "setting " + std::to_string(id);
}

// The server's frames, one line each: the connection's (stream 0) in the order sent, then
// each stream's in the order sent (how streams interleave is the server's choice). Header
// blocks decoded, date values as "*"; a GOAWAY's debug data is nghttp2's and left out.
std::vector<std::string> transcript(std::string_view bytes) {
    struct Free {
        void operator()(nghttp2_hd_inflater* i) const { nghttp2_hd_inflate_del(i); }
    };
    nghttp2_hd_inflater* raw = nullptr;
    if (nghttp2_hd_inflate_new(&raw) != 0) std::abort();
    // A single decoder serves the whole transcript, as the server's header blocks share one
    // compression state in the order they were sent.
    const std::unique_ptr<nghttp2_hd_inflater, Free> inflater(raw);

    std::vector<std::pair<std::uint32_t, std::string>> lines;
    while (!bytes.empty()) {
        // The whole frame must be present before it is read. A cut tail becomes one line keyed
        // ~0u, the largest stream value, so it sorts last.
        if (bytes.size() < 9 || bytes.size() < 9 + be(bytes.substr(0, 3))) {
            lines.emplace_back(~0u, "a frame cut short");
            break;
        }
        const std::uint32_t length = be(bytes.substr(0, 3));
        const auto type = static_cast<std::uint8_t>(bytes[3]);
        const auto flags = static_cast<std::uint8_t>(bytes[4]);
        // The mask drops the reserved top bit of the stream id.
        const std::uint32_t stream = be(bytes.substr(5, 4)) & 0x7fffffff;
        const std::string_view payload = bytes.substr(9, length);
        bytes.remove_prefix(9 + length);
        const std::string id = " " + std::to_string(stream);
        std::string line;
        switch (type) {
            case DATA:
                line = "DATA" + id + ((flags & END_STREAM) ? " END_STREAM" : "") + " ";
                // Payloads up to 64 bytes are shown quoted; longer ones by size, as in 8192 bytes
                // for /stream/2.
                line += payload.size() <= 64 ? "\"" + std::string(payload) + "\""
                                             : std::to_string(payload.size()) + " bytes";
                break;
            case HEADERS: {
                line = "HEADERS" + id + ((flags & END_STREAM) ? " END_STREAM" : "") +
                       ((flags & END_HEADERS) ? " END_HEADERS" : "");
                auto* in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(payload.data()));
                std::size_t left = payload.size();
                // Each call may emit one field. The final argument 1 tells the decoder this
                // payload is the whole block, so it can report FINAL.
                for (;;) {
                    nghttp2_nv nv;
                    int out_flags = 0;
                    const auto n =
                        nghttp2_hd_inflate_hd2(inflater.get(), &nv, &out_flags, in, left, 1);
                    if (n < 0) {
                        line += " (a header block that does not decode)";
                        break;
                    }
                    in += n;
                    left -= static_cast<std::size_t>(n);
                    if (out_flags & NGHTTP2_HD_INFLATE_EMIT) {
                        const std::string name(reinterpret_cast<char*>(nv.name), nv.namelen);
                        line += " " + name + "=" +
                                (name == "date"
                                     ? "*"
                                     : std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
                    }
                    if (out_flags & NGHTTP2_HD_INFLATE_FINAL) {
                        // Ends the block in the decoder so that the next HEADERS frame starts
                        // cleanly.
                        nghttp2_hd_inflate_end_headers(inflater.get());
                        break;
                    }
                    // Stops when a call consumed nothing and emitted nothing, which would
                    // otherwise repeat forever.
                    if (n == 0 && !(out_flags & NGHTTP2_HD_INFLATE_EMIT)) break;
                }
                break;
            }
            case RST_STREAM:
                line = "RST_STREAM" + id + " " + error_name(be(payload));
                break;
            case SETTINGS:
                line = (flags & ACK) ? "SETTINGS ACK" : "SETTINGS";
                // A SETTINGS entry is 6 bytes: a 2-byte id and a 4-byte value. A trailing partial
                // entry is ignored.
                for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
                    line += " " + setting_name(be(payload.substr(at, 2))) + "=" +
                            std::to_string(be(payload.substr(at + 2, 4)));
                }
                break;
            case PING:
                // The 8-byte PING payload is shown as text, so a row can echo a readable one.
                line = std::string((flags & ACK) ? "PING ACK " : "PING ") + std::string(payload);
                break;
            case GOAWAY:
                // The last stream id, masked like any stream id, then the error code. The debug
                // data after byte 8 is left out.
                line = "GOAWAY last=" + std::to_string(be(payload.substr(0, 4)) & 0x7fffffff) +
                       " " + error_name(be(payload.substr(4, 4)));
                break;
            case WINDOW_UPDATE:
                line = "WINDOW_UPDATE" + id + " +" + std::to_string(be(payload) & 0x7fffffff);
                break;
            default:
                line = "frame type " + std::to_string(type) + id;
        }
        lines.emplace_back(stream, line);
    }
    // The sort orders lines by stream, so stream 0 comes first. Being stable, it keeps the send
    // order within each stream, so how streams interleave does not affect the result.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [stream, line] : lines)
        out.push_back(std::move(line));
    return out;
}

// What every connection starts with: the server's settings and the opening of its
// connection window, then the acknowledgement of the client's settings.
const std::vector<std::string> kGreeting = {
    "SETTINGS MAX_CONCURRENT_STREAMS=200 INITIAL_WINDOW_SIZE=1048576 MAX_FRAME_SIZE=16384 "
    "MAX_HEADER_LIST_SIZE=16384",
    "WINDOW_UPDATE 0 +983041",
    "SETTINGS ACK",
};

// Puts the connection greeting before a row's own lines. Its +983041 is 1048576 minus the 65535
// window every connection starts with, which raises the connection window to the 1048576
// advertised for streams.
std::vector<std::string> greeted(std::vector<std::string> lines) {
    lines.insert(lines.begin(), kGreeting.begin(), kGreeting.end());
    return lines;
}

struct Row {
    const char* name;
    // Flights: each is delivered once the server has done all it can with the ones before. Every
    // row sends headers only after a then(), so the server's settings and acknowledgement always
    // come first.
    std::vector<std::string> request;  // flights
    std::vector<std::string> frames;
    bool closed;  // the server ended the connection before the client did
};

// Failures name the row, not its bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Response headers shared by the 200 rows, with date masked by transcript.
const std::string kOkHeaders = "END_HEADERS :status=200 content-type=text/plain date=*";

// Rows before the connection-error comment expect the connection to stay open: a stream's error is
// a RST_STREAM on that stream alone. In the last row the preface is not HTTP/2's, so the server
// sends its settings and window update but never acknowledges the client's settings before it
// closes.
const Row kRows[] = {
    {"a GET answered",
     Client().preface().settings().then().headers(1, END_STREAM | END_HEADERS, get("/")).flights(),
     greeted({"HEADERS 1 " + kOkHeaders + " content-length=2", "DATA 1 END_STREAM \"ok\""}), false},
    {"a request body echoed",
     Client()
         .preface()
         .settings()
         .then()
         .headers(1, END_HEADERS, post("/echo"))
         .data(1, 0, "hel")
         .data(1, END_STREAM, "lo")
         .flights(),
     greeted({"HEADERS 1 " + kOkHeaders + " content-length=5", "DATA 1 END_STREAM \"hello\""}),
     false},
    {"two streams, each answered",
     Client()
         .preface()
         .settings()
         .then()
         .headers(1, END_STREAM | END_HEADERS, get("/a"))
         .headers(3, END_STREAM | END_HEADERS, get("/status/201"))
         .flights(),
     greeted({"HEADERS 1 " + kOkHeaders + " content-length=2", "DATA 1 END_STREAM \"ok\"",
              "HEADERS 3 END_HEADERS :status=201 content-type=text/plain date=* content-length=4",
              "DATA 3 END_STREAM \"body\""}),
     false},
    {"HEAD gets the head alone",
     Client()
         .preface()
         .settings()
         .then()
         .headers(1, END_STREAM | END_HEADERS,
                  {{":method", "HEAD"}, {":scheme", "http"}, {":path", "/"}, {":authority", "x"}})
         .flights(),
     greeted({"HEADERS 1 END_STREAM " + kOkHeaders + " content-length=2"}), false},
    {"a body of unknown length in DATA frames",
     Client()
         .preface()
         .settings()
         .then()
         .headers(1, END_STREAM | END_HEADERS, get("/stream/2"))
         .flights(),
     greeted({"HEADERS 1 END_HEADERS :status=200 date=*", "DATA 1 END_STREAM 8192 bytes"}), false},
    {"a PING answered",
     Client().preface().settings().then().raw(frame(PING, 0, 0, "pingpong")).flights(),
     greeted({"PING ACK pingpong"}), false},
    {"a request without :path is reset",
     Client()
         .preface()
         .settings()
         .then()
         .headers(1, END_STREAM | END_HEADERS,
                  {{":method", "GET"}, {":scheme", "http"}, {":authority", "x"}})
         .flights(),
     greeted({"RST_STREAM 1 PROTOCOL_ERROR"}), false},
    {"a body over the limit",
     Client()
         .preface()
         .settings()
         .then()
         .headers(1, END_HEADERS,
                  {{":method", "POST"},
                   {":scheme", "http"},
                   {":path", "/echo"},
                   {":authority", "x"},
                   {"content-length", "70000"}})
         .flights(),
     greeted({"HEADERS 1 END_HEADERS :status=413 content-type=application/json date=* "
              "content-length=35",
              "DATA 1 END_STREAM \"{\"detail\":\"Request body too large\"}\"",
              // The rest of the body is not wanted.
              "RST_STREAM 1 NO_ERROR"}),
     false},
    // Connection errors: a GOAWAY, then the server ends the connection.
    {"a stream id a client may not open",
     Client().preface().settings().then().headers(2, END_STREAM | END_HEADERS, get("/")).flights(),
     greeted({"GOAWAY last=0 PROTOCOL_ERROR"}), true},
    {"DATA on a stream never opened",
     Client().preface().settings().then().data(1, END_STREAM, "hello").flights(),
     greeted({"GOAWAY last=0 PROTOCOL_ERROR"}), true},
    {"a frame over the largest frame size",
     Client().preface().settings().then().raw(frame(PING, 0, 0, std::string(20000, 'p'))).flights(),
     greeted({"GOAWAY last=0 FRAME_SIZE_ERROR"}), true},
    {"a preface that is not HTTP/2's",
     {"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + frame(SETTINGS, 0, 0, "")},
     {kGreeting[0], kGreeting[1]},
     true},
};

// Parameterised over each row paired with a split, as in the HTTP/1 tests.
class Http2Exchange : public ::testing::TestWithParam<std::tuple<Row, Split>> {};

TEST_P(Http2Exchange, AnswersAsTheRowSays) {
    const auto& [row, split] = GetParam();
    // The protocol option makes the in-process server speak HTTP/2 on this connection instead of
    // HTTP/1.
    const support::Exchange seen = run(row.request, split, {support::Protocol::http2});
    // Compared as decoded lines rather than bytes, so HPACK encoding choices and stream
    // interleaving do not affect the result.
    EXPECT_EQ(transcript(seen.received), row.frames);
    EXPECT_EQ(seen.closed, row.closed);
}

// Combine pairs every row with both splits, so each row yields two test instances.
INSTANTIATE_TEST_SUITE_P(Rows, Http2Exchange,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(Split::whole, Split::bytes)),
                         row_name<Row>);

}  // namespace
}  // namespace quarn::protocol_test
