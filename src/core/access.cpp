#include "core/access.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/service.hpp"
#include "http/status.hpp"
#include "log/access_log.hpp"
#include "text/ascii.hpp"

namespace quarn::core {
namespace {

using log::access::Field;

// Python's quote(): letters, digits, "_.-~" and "/" stay; every other byte is %XX.
void append_quoted(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            u == '_' || u == '.' || u == '-' || u == '~' || u == '/') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
}

// uvicorn's client: "host:port", nothing for a client without an address (a Unix socket's).
// An IPv4 address is written here: the C library's inet_ntop costs more than the rest of
// the line.
void append_client(std::string& out, const std::optional<tcp::endpoint>& client) {
    if (!client) return;
    std::array<char, 24> text;  // 255.255.255.255:65535
    char* end = text.data();
    char* const last = text.data() + text.size();
    const asio::ip::address address = client->address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) *end++ = '.';
            end = std::to_chars(end, last, bytes[i]).ptr;
        }
    } else {
        out += address.to_string();
    }
    *end++ = ':';
    end = std::to_chars(end, last, client->port()).ptr;
    out.append(text.data(), end);
}

// The path as the scope has it, root path first, percent-decoded then quoted again as
// uvicorn's line writes it.
void append_path(std::string& out, const RequestHead& head, std::string_view root_path) {
    append_quoted(out, root_path);
    append_quoted(out, percent_decode(target_path(head.target)));
}

// The query as received, without its '?'; empty when there is none.
std::string_view query_of(const RequestHead& head) noexcept {
    const auto q = head.target.find('?');
    return q == std::string::npos ? std::string_view()
                                  : std::string_view(head.target).substr(q + 1);
}

// Every value of `name`, joined with ", " as a server merges repeated fields.
std::optional<std::string> header_values(std::span<const http::Header> headers,
                                         std::string_view name) {
    std::optional<std::string> value;
    for (const http::Header& h : headers) {
        if (!text::iequals(h.name, name)) continue;
        if (value) {
            *value += ", ";
            *value += h.value;
        } else {
            value = h.value;
        }
    }
    return value;
}

// Whether lines need `field`: every field for a sink or JSON, else what the template names.
bool captures(const AccessLog& log, Field field) {
    return log.sink || log.json || (log.format && log.format->names(field));
}

// The start of uvicorn's line, up to the status: made while the request head is at hand.
std::string uvicorn_line_start(const std::optional<tcp::endpoint>& client, const RequestHead& head,
                               std::string_view root_path) {
    std::string line;
    line.reserve(96 + head.target.size());
    line += "INFO:     ";
    append_client(line, client);
    const bool websocket = head.wants_websocket();
    fmt::format_to(std::back_inserter(line), " - \"{} ",
                   websocket ? std::string_view("WebSocket") : std::string_view(head.method));
    append_path(line, head, root_path);
    if (const auto q = head.target.find('?');
        q != std::string::npos && q + 1 < head.target.size()) {
        line.append(head.target, q, std::string::npos);
    }
    if (websocket) {
        line += "\" ";
        return line;
    }
    // HTTP/2 as ASGI names it ("2"), which uvicorn's line repeats.
    if (head.version == 20) {
        line += " HTTP/2\" ";
    } else {
        fmt::format_to(std::back_inserter(line), " HTTP/{}.{}\" ", head.version / 10,
                       head.version % 10);
    }
    return line;
}

std::string_view version_text(unsigned version) noexcept {
    switch (version) {
        case 10:
            return "1.0";
        case 20:
            return "2";
        default:
            return "1.1";
    }
}

}  // namespace

AccessRecord::AccessRecord(std::shared_ptr<const AccessLog> access_log,
                           const std::optional<tcp::endpoint>& client, const RequestHead& head)
    : log_(std::move(access_log)) {
    const AccessLog& log = *log_;
    if (log.uvicorn_line()) {
        line_ = uvicorn_line_start(client, head, log.root_path);
        return;
    }
    started_ = std::chrono::steady_clock::now();
    entry_ = std::make_unique<log::access::Entry>();
    log::access::Entry& e = *entry_;
    append_client(e.client_addr, client);
    e.method = head.method;
    append_path(e.path, head, log.root_path);
    e.query = query_of(head);
    e.http_version = version_text(head.version);
    e.websocket = head.wants_websocket();
    if (captures(log, Field::request_id))
        e.request_id = header_values(head.headers, "x-request-id");
    if (captures(log, Field::user_agent)) e.user_agent = header_values(head.headers, "user-agent");
    if (captures(log, Field::referer)) e.referer = header_values(head.headers, "referer");
    if (log.format) {
        for (const std::string& name : log.format->headers())
            e.headers.push_back(header_values(head.headers, name));
    }
}

AccessRecord::AccessRecord(AccessRecord&& other) noexcept
    : log_(std::move(other.log_)),
      line_(std::move(other.line_)),
      entry_(std::move(other.entry_)),
      started_(other.started_),
      responded_(other.responded_) {}

AccessRecord& AccessRecord::operator=(AccessRecord&& other) noexcept {
    if (this != &other) {
        end();
        log_ = std::move(other.log_);
        line_ = std::move(other.line_);
        entry_ = std::move(other.entry_);
        started_ = other.started_;
        responded_ = other.responded_;
    }
    return *this;
}

void AccessRecord::respond(unsigned status, std::span<const http::Header> headers, bool websocket) {
    if (log_ == nullptr || responded_) return;
    responded_ = true;
    if (!entry_) {
        // uvicorn's line, at the response's start.
        if (websocket && status == 101) {
            line_ += "[accepted]\n";
        } else if (websocket) {
            fmt::format_to(std::back_inserter(line_), "{}\n", status);
        } else {
            fmt::format_to(std::back_inserter(line_), "{} {}\n", status,
                           http::reason_phrase(status));
        }
        log::access::write(line_);
        log_.reset();
        return;
    }
    entry_->status = status;
    entry_->reason = http::reason_phrase(status);
    // An id the application made up (a correlation middleware's) when the client sent none.
    if (!entry_->request_id && captures(*log_, Field::request_id))
        entry_->request_id = header_values(headers, "x-request-id");
    if (websocket) end();
}

void AccessRecord::end() noexcept {
    const std::shared_ptr<const AccessLog> log = std::move(log_);
    log_.reset();
    if (!log || !responded_ || !entry_) return;
    try {
        log::access::Entry& e = *entry_;
        e.duration_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_)
                .count();
        if (log->format) log->format->render(e.message, e);
        if (log->sink) {
            log->sink->deliver(std::move(e));
            return;
        }
        std::string line;
        line.reserve(256);
        if (log->json) {
            log::access::append_json_line(
                line, e, e.message,
                log->format ? log->format->headers() : std::span<const std::string>());
        } else {
            line = std::move(e.message);
            line.push_back('\n');
        }
        log::access::write(line);
    } catch (...) {
        // A line that cannot be made (memory) must not take the connection down.
    }
}

}  // namespace quarn::core
