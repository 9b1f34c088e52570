#include "core/access.hpp"

#include <fmt/format.h>

#include "core/service.hpp"
#include "http/status.hpp"
#include "log/access_log.hpp"

namespace quarn::core {
namespace {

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

}  // namespace

std::string access_line_start(const std::optional<tcp::endpoint>& client, const RequestHead& head,
                              std::string_view root_path) {
    std::string line;
    line.reserve(96 + head.target.size());
    line += "INFO:     ";
    // uvicorn writes nothing for a client without an address (a Unix socket's).
    if (client) {
        fmt::format_to(std::back_inserter(line), "{}:{}", client->address().to_string(),
                       client->port());
    }
    const bool websocket = head.wants_websocket();
    fmt::format_to(std::back_inserter(line), " - \"{} ",
                   websocket ? std::string_view("WebSocket") : std::string_view(head.method));
    append_quoted(line, root_path);
    append_quoted(line, percent_decode(target_path(head.target)));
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

void access_line_finish(std::string& line, unsigned status, bool websocket) {
    if (websocket && status == 101) {
        line += "[accepted]\n";
    } else if (websocket) {
        fmt::format_to(std::back_inserter(line), "{}\n", status);
    } else {
        fmt::format_to(std::back_inserter(line), "{} {}\n", status, http::reason_phrase(status));
    }
    log::access::write(line);
}

}  // namespace quarn::core
