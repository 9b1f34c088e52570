/*
 * Turns one request's Entry into access-log text in three shapes: uvicorn's short message, a line
 * built from a parsed template, and one JSON object per line. Format::parse compiles a template
 * once into parts_, which are literal runs and field references, plus headers_, the distinct
 * lower-cased header names. render then walks parts_ and appends each field, reading header values
 * from Entry::headers by the index that parse assigned, so Entry::headers must be filled in the
 * order of headers(). append_json_line uses the same helpers but always writes every field. Both
 * renderings take their time from append_local_time, which formats a second at most once per
 * thread.
 */
#include "log/access_format.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "text/ascii.hpp"

namespace quarn::log::access {
namespace {

// Pairs a template name with its Field, so parse can look a name up with ranges::find by
// projection on name.
struct Named {
    std::string_view name;
    Field field;
};

// In Field's order; "header" is not a field of its own but the prefix of one.
constexpr std::array<Named, 14> kFields = {{
    {"client_addr", Field::client_addr},
    {"method", Field::method},
    {"path", Field::path},
    {"query", Field::query},
    {"http_version", Field::http_version},
    {"request_line", Field::request_line},
    {"status_code", Field::status_code},
    {"reason", Field::reason},
    {"bytes", Field::bytes},
    {"duration_ms", Field::duration_ms},
    {"request_id", Field::request_id},
    {"user_agent", Field::user_agent},
    {"referer", Field::referer},
    {"time", Field::time},
}};

// Returned both for a lone '}' anywhere and for a '{' that has no later '}'.
constexpr std::string_view kUnpaired =
    "a '{' or '}' without its pair (write '{{' or '}}' for a brace)";

// Separate text from kFields, used in the unknown-field message and by field_names(), so a field
// added to kFields must be added here too.
constexpr std::string_view kFieldNames =
    "client_addr, method, path, query, http_version, request_line, status_code, reason, "
    "bytes, duration_ms, request_id, user_agent, referer, time, header:NAME";

// RFC 9110's token characters: what a header name may be made of.
bool token_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The other token characters are exactly this punctuation; anything else, including space, ':'
    // and bytes from 0x80, makes parse refuse the header name.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A value from outside (a header): printable ASCII but '"' and '\' as it is, the rest \xHH.
void append_escaped(std::string& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Quotes and backslashes are hex-escaped too, so a value inside quotes in a template
        // cannot end them: a"b becomes a\x22b, and a newline becomes \x0A, in upper-case hex.
        if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
}

// An empty field prints as '-' so that space-separated columns keep their count; these request
// fields are written without escaping.
void append_or_dash(std::string& out, std::string_view value) {
    if (value.empty()) {
        out.push_back('-');
    } else {
        out.append(value);
    }
}

// A header that was absent and one that was sent empty both print as '-'; anything else goes
// through append_escaped.
void append_header_or_dash(std::string& out, const std::optional<std::string>& value) {
    if (!value || value->empty()) {
        out.push_back('-');
    } else {
        append_escaped(out, *value);
    }
}

// Always three decimals: 12.3456 becomes 12.346 and 0 becomes 0.000.
void append_duration(std::string& out, double ms) {
    fmt::format_to(std::back_inserter(out), "{:.3f}", ms);
}

// A JSON string of Latin-1 bytes, escaped as Python's json.dumps(ensure_ascii=False) does.
void append_json_string(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (u < 0x20) {
            out += "\\u00";
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        } else if (u < 0x80) {
            out.push_back(c);
        } else {
            // Latin-1 0xE9 gives 0xC0|3 = 0xC3 and then 0x80|0x29 = 0xA9, the UTF-8 encoding of
            // U+00E9.
            out.push_back(static_cast<char>(0xc0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3f)));
        }
    }
    out.push_back('"');
}

// An absent header becomes JSON null, while a header sent empty becomes "", unlike the template
// line, where both print '-'.
void append_json_optional(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        append_json_string(out, *value);
    } else {
        out += "null";
    }
}

}  // namespace

// A handshake shows WebSocket in place of the method and no protocol version; the query and its
// '?' appear only when non-empty, so GET, /a, x=1 over 1.1 gives GET /a?x=1 HTTP/1.1.
void append_request_line(std::string& out, const Entry& e) {
    out += e.websocket ? std::string_view("WebSocket") : std::string_view(e.method);
    out.push_back(' ');
    out += e.path;
    if (!e.query.empty()) {
        out.push_back('?');
        out += e.query;
    }
    if (!e.websocket) {
        out += " HTTP/";
        out += e.http_version;
    }
}

void append_uvicorn_message(std::string& out, const Entry& e) {
    out += e.client_addr;
    out += " - \"";
    append_request_line(out, e);
    out += "\" ";
    // Only an accepted handshake (101) prints [accepted]; a refused one prints its status number
    // like any request. An empty client_addr leaves the line starting with " - ".
    if (e.websocket && e.status == 101) {
        out += "[accepted]";
    } else {
        fmt::format_to(std::back_inserter(out), "{}", e.status);
    }
}

void append_local_time(std::string& out) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto since = now.time_since_epoch();
    // Seconds and milliseconds come from the same instant, so the milliseconds always belong to
    // the second whose text is used.
    const time_t secs = static_cast<time_t>(duration_cast<seconds>(since).count());
    const auto ms = duration_cast<milliseconds>(since).count() % 1000;
    // The text of the second, made once per second per thread.
    thread_local time_t cached_second = -1;
    thread_local std::array<char, 20> cached_date{};   // 2026-12-12T22:30:01
    thread_local std::array<char, 7> cached_offset{};  // +01:00
    // localtime_r and strftime run only when the second changes; the starting value -1 makes each
    // thread's first call format.
    if (secs != cached_second) {
        tm local{};
        localtime_r(&secs, &local);
        std::strftime(cached_date.data(), cached_date.size(), "%Y-%m-%dT%H:%M:%S", &local);
        // tm_gmtoff is seconds east of UTC; its magnitude is split into hours and minutes, so
        // 19800 gives +05:30 and -18000 gives -05:00, with % 100 keeping hours to two digits.
        long offset = local.tm_gmtoff;
        const char sign = offset < 0 ? '-' : '+';
        if (offset < 0) offset = -offset;
        const auto hours = static_cast<int>(offset / 3600 % 100);
        const auto minutes = static_cast<int>(offset / 60 % 60);
        *fmt::format_to_n(cached_offset.data(), cached_offset.size() - 1, "{}{:02}:{:02}", sign,
                          hours, minutes)
             .out = '\0';
        cached_second = secs;
    }
    out += cached_date.data();
    fmt::format_to(std::back_inserter(out), ".{:03d}", static_cast<int>(ms));
    out += cached_offset.data();
}

// Scans once, gathering plain text into literal and flushing it as one part before each field, so
// 'a {{b}} {method}' yields the literal 'a {b} ' followed by the method field.
std::expected<Format, std::string> Format::parse(std::string_view text) {
    Format f;
    std::string literal;
    auto flush_literal = [&] {
        if (!literal.empty()) f.parts_.push_back({Field::literal, std::exchange(literal, {}), 0});
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // '}}' is a literal brace; any other '}' outside a field ends parsing with an error.
        if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                literal.push_back('}');
                ++i;
                continue;
            }
            return std::unexpected(std::string(kUnpaired));
        }
        if (c != '{') {
            literal.push_back(c);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            literal.push_back('{');
            ++i;
            continue;
        }
        // The name runs to the next '}', so it cannot contain one; '{}' gives an empty name,
        // reported as an unknown field.
        const auto close = text.find('}', i + 1);
        if (close == std::string_view::npos) return std::unexpected(std::string(kUnpaired));
        const std::string_view name = text.substr(i + 1, close - i - 1);
        i = close;
        flush_literal();
        if (name == "header" || name.starts_with("header:")) {
            // Both 'header' and 'header:' leave an empty name and are refused;
            // 'header:X-Request-ID' is stored as 'x-request-id'.
            std::string header(name.substr(std::min<std::size_t>(name.size(), 7)));
            if (header.empty() || !std::ranges::all_of(header, token_char))
                return std::unexpected(fmt::format("{{{}}} does not name a header", name));
            text::lowercase(header);
            // A header named twice shares one slot, so {header:Host} and {header:host} read the
            // same Entry::headers element.
            std::size_t index = 0;
            while (index < f.headers_.size() && f.headers_[index] != header)
                ++index;
            if (index == f.headers_.size()) f.headers_.push_back(header);
            f.parts_.push_back({Field::header, {}, index});
            continue;
        }
        const auto known = std::ranges::find(kFields, name, &Named::name);
        if (known == kFields.end()) {
            return std::unexpected(
                fmt::format("unknown field {{{}}}; the fields are {}", name, kFieldNames));
        }
        f.parts_.push_back({known->field, {}, 0});
    }
    // Text after the last field becomes the final part.
    flush_literal();
    return f;
}

// A linear scan of parts_; a field named more than once still gives just true.
bool Format::names(Field field) const noexcept {
    return std::ranges::any_of(parts_, [&](const Part& p) { return p.field == field; });
}

void Format::render(std::string& out, const Entry& e) const {
    for (const Part& p : parts_) {
        switch (p.field) {
            case Field::literal:
                out += p.text;
                break;
            // Request fields print without escaping; only the header-derived ones are escaped.
            case Field::client_addr:
                append_or_dash(out, e.client_addr);
                break;
            case Field::method:
                append_or_dash(out, e.method);
                break;
            case Field::path:
                append_or_dash(out, e.path);
                break;
            case Field::query:
                append_or_dash(out, e.query);
                break;
            case Field::http_version:
                append_or_dash(out, e.http_version);
                break;
            case Field::request_line:
                append_request_line(out, e);
                break;
            // Status and byte count always print as numbers, 0 included, never '-'.
            case Field::status_code:
                fmt::format_to(std::back_inserter(out), "{}", e.status);
                break;
            case Field::reason:
                append_or_dash(out, e.reason);
                break;
            case Field::bytes:
                fmt::format_to(std::back_inserter(out), "{}", e.bytes);
                break;
            case Field::duration_ms:
                append_duration(out, e.duration_ms);
                break;
            case Field::request_id:
                append_header_or_dash(out, e.request_id);
                break;
            case Field::user_agent:
                append_header_or_dash(out, e.user_agent);
                break;
            case Field::referer:
                append_header_or_dash(out, e.referer);
                break;
            case Field::time:
                append_local_time(out);
                break;
            case Field::header:
                // An index past the end of Entry::headers, as when the entry holds fewer values
                // than the format names, prints '-'.
                append_header_or_dash(
                    out, p.index < e.headers.size() ? e.headers[p.index] : std::nullopt);
                break;
        }
    }
}

std::string_view field_names() noexcept {
    return kFieldNames;
}

// Every field is written in a fixed order regardless of any template; an empty message is replaced
// by uvicorn's message. header_names and e.headers pair up by index, and a missing value is null.
void append_json_line(std::string& out, const Entry& e, std::string_view message,
                      std::span<const std::string> header_names) {
    out += "{\"time\":\"";
    append_local_time(out);
    out += "\",\"level\":\"INFO\",\"logger\":\"quarn.access\",\"message\":";
    if (message.empty()) {
        std::string uvicorn;
        append_uvicorn_message(uvicorn, e);
        append_json_string(out, uvicorn);
    } else {
        append_json_string(out, message);
    }
    out += ",\"client_addr\":";
    append_json_string(out, e.client_addr);
    out += ",\"method\":";
    append_json_string(out, e.method);
    out += ",\"path\":";
    append_json_string(out, e.path);
    out += ",\"query\":";
    append_json_string(out, e.query);
    out += ",\"http_version\":";
    append_json_string(out, e.http_version);
    out += ",\"request_line\":";
    std::string request_line;
    append_request_line(request_line, e);
    append_json_string(out, request_line);
    fmt::format_to(std::back_inserter(out), ",\"status_code\":{},\"reason\":", e.status);
    append_json_string(out, e.reason);
    fmt::format_to(std::back_inserter(out), ",\"bytes\":{},\"duration_ms\":", e.bytes);
    append_duration(out, e.duration_ms);
    out += ",\"request_id\":";
    append_json_optional(out, e.request_id);
    out += ",\"user_agent\":";
    append_json_optional(out, e.user_agent);
    out += ",\"referer\":";
    append_json_optional(out, e.referer);
    out += ",\"headers\":{";
    for (std::size_t i = 0; i < header_names.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, header_names[i]);
        out.push_back(':');
        append_json_optional(out, i < e.headers.size() ? e.headers[i] : std::nullopt);
    }
    // Closes the headers object and the line's object, then ends the line.
    out += "}}\n";
}

}  // namespace quarn::log::access
