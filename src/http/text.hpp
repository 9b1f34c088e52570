#pragma once

// Small text helpers both HTTP versions share.

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/ascii.hpp"

namespace quarn::http {

// ASCII case-insensitive equality, as header names compare.
using text::iequals;

// Without the spaces and tabs around it, as items of a comma-separated list are read.
std::string_view trim_ows(std::string_view text) noexcept;

// Takes the next item of a comma-separated header value off its front, without the
// whitespace around it (empty for an empty item).
std::string_view next_item(std::string_view& list) noexcept;

// Whether a comma-separated header value lists `token` (case-insensitive).
bool has_token(std::string_view list, std::string_view token) noexcept;

// A Content-Length value: digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view text) noexcept;

// IMF-fixdate of the current second, formatted once per second per thread.
std::string_view http_date();

// A header name is a token; a value has no control byte but tab (obs-text is allowed).
bool is_valid_header_name(std::string_view name) noexcept;
bool is_valid_header_value(std::string_view value) noexcept;

}  // namespace quarn::http
