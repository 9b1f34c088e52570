#pragma once

// The access log: one line per request on standard output. The threads that serve
// connections only append a formatted line; a thread of its own writes what has gathered,
// in one write for many lines, so a slow terminal or pipe never costs them a system call.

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

}  // namespace quarn::log::access
