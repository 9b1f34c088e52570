#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/transport.hpp"
#include "core/runtime/asio.hpp"
#include "http/response.hpp"
#include "python/binding/toolkit.hpp"

namespace quarn::py {

// What every scope of one server gets from its settings: the runner's --root-path,
// --proxy-headers and --forwarded-allow-ips, with uvicorn's meaning.
struct ScopeSettings {
    std::string root_path;  // UTF-8
    bool proxy_headers = false;
    // Peers whose X-Forwarded-For and X-Forwarded-Proto are believed. Compared as text, as
    // uvicorn does (so a name never matches); "*" trusts everyone.
    std::vector<std::string> trusted;
    bool trust_all = false;
    // The lifespan's state dict, copied into every scope. Borrowed: the engine's run keeps
    // it alive for as long as it serves.
    PyObject* state = nullptr;
    bool trusts(std::string_view host) const noexcept;
};

// What a scope is built from, owned: the handler fills it once and hands it to the loop.
struct ScopeInput {
    std::uint32_t method_index = 0;
    std::string method_name;  // set for a method outside the nine
    std::string path;         // percent-decoded
    std::string raw_path;     // as received
    std::string query;
    std::vector<http::Header> headers;
    std::optional<core::tcp::endpoint> client;
    std::optional<core::tcp::endpoint> server;
    std::uint8_t version_kind = 1;  // 2 for HTTP/2
    bool pre_11 = true;             // false for HTTP/1.0 and HTTP/2
    bool secure = false;            // over TLS: https and wss
    bool websocket = false;
    std::shared_ptr<const ScopeSettings> settings;
    std::shared_ptr<const core::TlsInfo> tls;  // the connection's TLS, when secure
};

// The ASGI scope dictionary (new reference); null with the Python error set.
PyObject* build_asgi_scope(const ScopeInput& in) noexcept;

}  // namespace quarn::py
