#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "http/response.hpp"
#include "python/toolkit.hpp"
#include "router/params.hpp"

namespace quarn::py {

struct ScopeInput {
    std::uint32_t method_index = 0;
    std::string_view method_name;  // set for a method outside the nine
    std::string_view path;         // percent-decoded
    std::string_view raw_path;     // as received
    std::string_view query;
    const std::vector<http::Header>* headers = nullptr;
    std::optional<core::tcp::endpoint> client;
    std::optional<core::tcp::endpoint> server;
    std::uint8_t version_kind = 1;  // 2 for HTTP/2
    bool pre_11 = true;             // false for HTTP/1.0 and HTTP/2
    const router::Params* params = nullptr;
    bool websocket = false;
};

// The ASGI scope dictionary (new reference); null with the Python error set.
PyObject* build_asgi_scope(const ScopeInput& in) noexcept;

}  // namespace quarn::py
