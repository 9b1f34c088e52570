#pragma once

// The access log: one line per request on standard output. The threads that serve
// connections only append a formatted line; a thread of its own writes what has gathered,
// in one write for many lines, so a slow terminal or pipe never costs them a system call.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::log::access {

// Lines waiting beyond this make appending wait for the writer (nothing is dropped).
inline constexpr std::size_t kMaxPendingBytes = 1024 * 1024;

// Appends complete lines (each ending in '\n'). Any thread.
void write(std::string_view lines);

// Returns once everything appended so far has been written. Any thread but the writer.
void flush();

// The reason phrase given after a status code ("200 OK"), in HTTP/1 status lines and the
// access log; empty where none is known. Set once before serving: the Python binding gives
// the running interpreter's own http.HTTPStatus phrases, which uvicorn sends and prints (3.13
// renamed some); until then Python 3.11's.
std::string_view phrase(unsigned status) noexcept;
void set_phrase(unsigned status, std::string phrase);

}  // namespace quarn::log::access
