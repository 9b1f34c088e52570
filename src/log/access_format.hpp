#pragma once

// What an access line says and how it looks: the fields of one request (Entry), a template
// of named fields (Format), and the renderings: uvicorn's message, the template's line and
// one JSON object per line. Entries that go elsewhere than the native writer go to a Sink.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::log::access {

// The fields a line may name, in the order a JSON line gives them. `header` is
// "{header:NAME}", any request header.
enum class Field : std::uint8_t {
    client_addr,
    method,
    path,
    query,
    http_version,
    request_line,
    status_code,
    reason,
    bytes,
    duration_ms,
    request_id,
    user_agent,
    referer,
    time,
    header,
    literal,  // a template's own text
};

// One request's fields, filled as it is served.
struct Entry {
    std::string client_addr;        // "host:port"; empty when the client has no address
    std::string method;             // as sent
    std::string path;               // quoted as uvicorn's line has it, the root path first
    std::string query;              // as sent, without the '?'; empty when none
    std::string_view http_version;  // "1.0", "1.1" or "2"
    bool websocket = false;         // a WebSocket handshake
    unsigned status = 0;
    std::string_view reason;                // the status's phrase; empty when none is known
    std::uint64_t bytes = 0;                // of the response body, sent
    double duration_ms = 0;                 // from the request's head to the response's end
    std::optional<std::string> request_id;  // X-Request-ID of the request, else the response's
    std::optional<std::string> user_agent;
    std::optional<std::string> referer;
    // The values of the format's {header:NAME} fields, in the order of Format::headers().
    std::vector<std::optional<std::string>> headers;
    // The template's line, for a sink (empty without a template).
    std::string message;
};

// "GET /path?query HTTP/1.1", or "WebSocket /path?query" for a handshake.
void append_request_line(std::string& out, const Entry& e);

// uvicorn's message for the entry: `127.0.0.1:54321 - "GET /x HTTP/1.1" 200`, and for a
// handshake `... - "WebSocket /x" [accepted]` (or its refusal's status).
void append_uvicorn_message(std::string& out, const Entry& e);

// The time now, local, as ISO 8601 with milliseconds and the offset:
// 2026-12-12T22:30:01.123+01:00 (what Python's datetime.isoformat gives).
void append_local_time(std::string& out);

// A template: "{field}" for a field, "{header:NAME}" for a request header, "{{" and "}}"
// for braces, anything else as it is.
class Format {
public:
    // The format, or a sentence saying what is wrong with the text.
    static std::expected<Format, std::string> parse(std::string_view text);

    // The names of the headers it names, lower-cased, each once.
    std::span<const std::string> headers() const noexcept { return headers_; }
    bool names(Field field) const noexcept;

    // The line (without its '\n'). Missing and empty values are "-"; values taken from
    // headers have '"', '\' and bytes outside printable ASCII written as \xHH, so that a
    // line stays one line and its quoting holds.
    void render(std::string& out, const Entry& e) const;

private:
    struct Part {
        Field field;
        std::string text;       // literal's text
        std::size_t index = 0;  // header's place in headers_
    };
    std::vector<Part> parts_;
    std::vector<std::string> headers_;
};

// The names a template may use, for messages: "client_addr, method, ...".
std::string_view field_names() noexcept;

// One JSON object (and '\n'): time, level, logger, message, then every field, `headers`
// an object of the named headers. Header bytes are taken as Latin-1, as Python reads them.
void append_json_line(std::string& out, const Entry& e, std::string_view message,
                      std::span<const std::string> header_names);

// Where entries go when not to standard output (the Python binding's logging).
class Sink {
public:
    virtual ~Sink() = default;
    virtual void deliver(Entry&& entry) noexcept = 0;
};

}  // namespace quarn::log::access
