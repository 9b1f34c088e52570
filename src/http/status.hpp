#pragma once

// Reason phrases: the text after a status code ("200 OK") in HTTP/1 status lines and in the
// access log.

#include <string>
#include <string_view>

namespace quarn::http {

// Empty where none is known. Python 3.11's http.HTTPStatus phrases until the binding
// installs the running interpreter's own (which uvicorn sends and prints; 3.13 renamed
// some), once, before serving.
std::string_view reason_phrase(unsigned status) noexcept;
void set_reason_phrase(unsigned status, std::string phrase);

}  // namespace quarn::http
