/*
 * Decides a response's head once: the outgoing fields, the body's framing and whether the
 * connection may continue. `prepare_head` takes the default headers, then the application's
 * headers, keeping, dropping or noting each one according to its name and protocol. It then adds
 * the date, the content-length or chunked coding, and any connection header, in that order.
 * `special` sorts names cheaply, and `FieldList::grow` doubles the list's storage only when it
 * fills.
 */
#include "http/head.hpp"

#include <algorithm>
#include <charconv>

#include "http/text.hpp"

namespace quarn::http {
namespace {

// Headers about the connection rather than the message, which HTTP/2 forbids.
bool is_connection_specific(std::string_view name) noexcept {
    return iequals(name, "connection") || iequals(name, "transfer-encoding") ||
           iequals(name, "keep-alive") || iequals(name, "upgrade") ||
           iequals(name, "proxy-connection");
}

// The headers the rules look at, told apart by their length first: most names are none of
// them and cost one comparison of sizes.
enum class Special { None, ContentLength, TransferEncoding, Connection, Date };

// The cases are the lengths of "date", "connection", "content-length" and "transfer-encoding".
Special special(std::string_view name) noexcept {
    switch (name.size()) {
        case 4:
            return iequals(name, "date") ? Special::Date : Special::None;
        case 10:
            return iequals(name, "connection") ? Special::Connection : Special::None;
        case 14:
            return iequals(name, "content-length") ? Special::ContentLength : Special::None;
        case 17:
            return iequals(name, "transfer-encoding") ? Special::TransferEncoding : Special::None;
        default:
            return Special::None;
    }
}

}  // namespace

void FieldList::grow(std::size_t capacity) {
    // New slots start uninitialised, and only the first `size_` are copied and read. From the
    // constructor, `begin()` and `end()` are both null, so nothing is copied.
    auto data = std::make_unique_for_overwrite<Field[]>(capacity);
    std::copy(begin(), end(), data.get());
    data_ = std::move(data);
    capacity_ = capacity;
}

void prepare_head(Head& head, const ResponseFacts& response, const RequestFacts& request,
                  std::span<const Header> default_headers) {
    const std::uint16_t status = response.status;
    const bool http2 = request.protocol == Protocol::Http2;
    const bool switching = status == 101;
    const bool bodiless = status < 200 || status == 204 || status == 304;
    head.status = status;
    // Clearing keeps the list's capacity from earlier responses.
    head.fields.clear();
    bool keep_alive = request.keep_alive;
    bool says_close = false;  // the application's headers close the connection already
    bool has_date = false;
    std::optional<std::uint64_t> declared;

    if (!switching) {
        for (const Header& h : default_headers)
            head.fields.push_back({h.name, h.value});
    }
    for (const Header& h : response.headers) {
        const std::string_view name = h.name;
        // Names starting with ':' fail the token check, so pseudo-headers drop out here along with
        // connection-specific headers. HTTP/1 keeps them all.
        if (http2 && (!is_valid_header_name(name) || !is_valid_header_value(h.value) ||
                      is_connection_specific(name))) {
            continue;
        }
        switch (special(name)) {
            case Special::ContentLength: {
                // A 304 keeps its length as `declared`, but it is never written for HTTP/1 because
                // 304 is bodiless. HTTP/2 keeps it in place.
                if (status < 200 || status == 204) continue;
                const auto n = parse_length(h.value);
                // The first valid content-length wins. Unparsable ones and any later ones are
                // dropped.
                if (!n || declared) continue;
                declared = n;
                if (!http2) continue;  // written below, with the framing
                break;
            }
            case Special::TransferEncoding:
                continue;
            case Special::Connection:
                // This is a case-insensitive search of a comma list, so "keep-alive, Close"
                // counts.
                if (has_token(h.value, "close")) {
                    keep_alive = false;
                    says_close = true;
                }
                break;
            case Special::Date:
                has_date = true;
                break;
            case Special::None:
                break;
        }
        head.fields.push_back({name, h.value});
    }
    if (!has_date && !switching) head.fields.push_back({"date", http_date()});

    head.framing = {};
    if (!bodiless) {
        // A declared length overrides `body_size`. If the application declares 10 for a 12-byte
        // body, the head says 10 and the framing is Length 10.
        const std::optional<std::uint64_t> length = declared ? declared : response.body_size;
        // For HTTP/2 a declared length was already pushed in its own place, so it is not written
        // twice.
        if (length && !(http2 && declared)) {
            char* const text = head.length_text_.data();
            // Twenty characters hold the longest uint64 (20 digits). The field views this buffer
            // inside `head`, which is why Head cannot be copied.
            auto [end, ec] = std::to_chars(text, text + head.length_text_.size(), *length);
            head.fields.push_back({"content-length", {text, static_cast<std::size_t>(end - text)}});
        }
        // A HEAD response keeps the content-length or transfer-encoding header, but its framing
        // stays None.
        if (request.head) {
            // The head says what a GET's would; nothing follows it.
        } else if (length) {
            head.framing = {Framing::Length, *length};
        } else if (http2) {
            head.framing.kind = Framing::Frames;
        } else if (request.protocol == Protocol::Http11) {
            head.framing.kind = Framing::Chunked;
            head.fields.push_back({"transfer-encoding", "chunked"});
        } else {
            // HTTP/1.0 without a length ends its body only by closing the connection, so the
            // connection cannot be kept.
            head.framing.kind = Framing::UntilClose;
            keep_alive = false;
        }
    }
    if (!http2 && !switching) {
        if (!keep_alive) {
            // If the application already said close, no second connection header is added.
            if (!says_close) head.fields.push_back({"connection", "close"});
        } else if (request.protocol == Protocol::Http10) {
            // HTTP/1.0 is not persistent by default, so it must be told. HTTP/1.1 is persistent
            // unless told otherwise.
            head.fields.push_back({"connection", "keep-alive"});
        }
    }
    head.keep_alive = keep_alive;
}

}  // namespace quarn::http
