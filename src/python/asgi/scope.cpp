#include "python/asgi/scope.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>

#include "http/method.hpp"
#include "http/text.hpp"
#include "text/ascii.hpp"

namespace quarn::py {
namespace {

Interned k_type("type");
Interned k_http("http");
Interned k_websocket("websocket");
Interned k_asgi("asgi");
Interned k_version("version");
Interned k_3_0("3.0");
Interned k_spec_version("spec_version");
Interned k_2_3("2.3");
Interned k_2_4("2.4");  // WebSocket scopes: denial responses
Interned k_http_version("http_version");
Interned k_method("method");
Interned k_scheme("scheme");
Interned k_ws("ws");
Interned k_https("https");
Interned k_wss("wss");
Interned k_path("path");
Interned k_query_string("query_string");
Interned k_raw_path("raw_path");
Interned k_root_path("root_path");
Interned k_empty("");
Interned k_headers("headers");
Interned k_server("server");
Interned k_client("client");
Interned k_state("state");
Interned k_subprotocols("subprotocols");
Interned k_extensions("extensions");
Interned k_websocket_http_response("websocket.http.response");
Interned k_pathsend("http.response.pathsend");

// The ASGI extensions the server speaks, each for the scope types that have it; a scope
// gets scope["extensions"] only when one applies to it.
struct ScopeExtension {
    Interned* name;
    bool http;
    bool websocket;
};
const ScopeExtension kExtensions[] = {
    {&k_websocket_http_response, false, true},
    {&k_pathsend, true, false},
};

bool set(PyObject* dict, Interned& key, PyObject* value) noexcept {
    return PyDict_SetItem(dict, key.get(), value) == 0;
}

bool set_new(PyObject* dict, Interned& key, PyRef value) noexcept {
    return value && PyDict_SetItem(dict, key.get(), value.get()) == 0;
}

// Decoded path bytes need not be UTF-8 ("%FF"): replaced, as a Python server's unquote does.
PyObject* text_of(std::string_view s) noexcept {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* bytes_of(std::string_view s) noexcept {
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The host text of an address: most requests come from the address of the one before.
// Interpreter lock held (it guards the cache).
PyObject* host_text(const core::asio::ip::address& address) noexcept {
    static core::asio::ip::address last;
    static PyObject* last_text = nullptr;
    if (last_text != nullptr && address == last) return Py_NewRef(last_text);
    core::error_code ec;
    const std::string host = address.to_string(ec);
    PyObject* text = from_utf8(host);
    if (text == nullptr) return nullptr;
    Py_XSETREF(last_text, Py_NewRef(text));
    last = address;
    return text;
}

PyObject* address_tuple(const core::tcp::endpoint& ep) noexcept {
    PyRef text = PyRef::steal(host_text(ep.address()));
    PyRef port = PyRef::steal(PyLong_FromLong(ep.port()));
    if (!text || !port) return nullptr;
    return PyTuple_Pack(2, text.get(), port.get());
}

// The listening address is the same for every request: its tuple is made once.
PyObject* server_tuple(const core::tcp::endpoint& ep) noexcept {
    static core::tcp::endpoint last;
    static PyObject* last_tuple = nullptr;
    if (last_tuple != nullptr && ep == last) return Py_NewRef(last_tuple);
    PyObject* tuple = address_tuple(ep);
    if (tuple == nullptr) return nullptr;
    Py_XSETREF(last_tuple, Py_NewRef(tuple));
    last = ep;
    return tuple;
}

Interned k_1_0("1.0");
Interned k_1_1("1.1");
Interned k_2("2");  // as ASGI names HTTP/2

// The names of the nine methods, made once.
PyObject* method_text(std::size_t index) noexcept {
    static PyObject* names[http::kMethodCount] = {};
    index %= http::kMethodCount;
    if (names[index] == nullptr) {
        names[index] = from_utf8(http::name(static_cast<http::Method>(index)));
        if (names[index] == nullptr) return nullptr;
        PyUnicode_InternInPlace(&names[index]);
    }
    return Py_NewRef(names[index]);
}

PyObject* header_tuple(std::string_view name, std::string_view value) noexcept {
    PyRef n =
        PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(name.size())));
    if (!n) return nullptr;
    char* out = PyBytes_AS_STRING(n.get());
    for (std::size_t i = 0; i < name.size(); ++i)
        out[i] = text::to_lower(name[i]);
    PyRef v = PyRef::steal(bytes_of(value));
    if (!v) return nullptr;
    return PyTuple_Pack(2, n.get(), v.get());
}

// Names in the order each first appeared, every value of a name in arrival order.
PyObject* header_list(const std::vector<http::Header>& headers) noexcept {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(headers.size())));
    if (!list) return nullptr;
    // Marks the headers already listed; on the stack for any usual request.
    std::array<bool, 64> small{};
    std::unique_ptr<bool[]> large;
    if (headers.size() > small.size()) large = std::make_unique<bool[]>(headers.size());
    bool* const done = large ? large.get() : small.data();
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (done[i]) continue;
        for (std::size_t j = i; j < headers.size(); ++j) {
            if (done[j] || !text::iequals(headers[i].name, headers[j].name)) continue;
            done[j] = true;
            PyObject* t = header_tuple(headers[i].name, headers[j].value);
            if (t == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), at++, t);
        }
    }
    return list.release();
}

// The subprotocols a WebSocket client offers, in order: every sec-websocket-protocol
// value split at commas, each item trimmed.
PyObject* subprotocol_list(const std::vector<http::Header>& headers) noexcept {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& h : headers) {
        if (!text::iequals(h.name, "sec-websocket-protocol")) continue;
        std::string_view rest = h.value;
        for (;;) {
            const auto comma = rest.find(',');
            const std::string_view item = http::trim_ows(rest.substr(0, comma));
            PyRef name = PyRef::steal(
                PyUnicode_DecodeLatin1(item.data(), static_cast<Py_ssize_t>(item.size()), nullptr));
            if (!name || PyList_Append(list.get(), name.get()) != 0) return nullptr;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return list.release();
}

// A dict holding `keys` in order, each with the value None. Copying it makes a new dict in
// one allocation, with no resizing as keys go in; setting a key it holds keeps the order.
PyObject* make_template(std::initializer_list<Interned*> keys) noexcept {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (Interned* key : keys) {
        if (!set(dict.get(), *key, Py_None)) return nullptr;
    }
    return dict.release();
}

// A new, empty-valued scope with every key a request with both addresses gets, in the
// order they are set below. Interpreter lock held (it guards the templates).
PyObject* scope_from_template(bool websocket) noexcept {
    static PyObject* http_template = nullptr;
    static PyObject* websocket_template = nullptr;
    PyObject*& t = websocket ? websocket_template : http_template;
    if (t == nullptr) {
        t = websocket
                ? make_template({&k_type, &k_asgi, &k_http_version, &k_scheme, &k_path, &k_raw_path,
                                 &k_query_string, &k_root_path, &k_headers, &k_server, &k_client,
                                 &k_state, &k_subprotocols, &k_extensions})
                : make_template({&k_type, &k_asgi, &k_http_version, &k_method, &k_scheme, &k_path,
                                 &k_raw_path, &k_query_string, &k_root_path, &k_headers, &k_server,
                                 &k_client, &k_state, &k_extensions});
        if (t == nullptr) return nullptr;
    }
    return PyDict_Copy(t);
}

// scope["asgi"]: the same for every scope of a type, copied from one made once.
PyObject* asgi_dict(bool websocket) noexcept {
    static PyObject* http_template = nullptr;
    static PyObject* websocket_template = nullptr;
    PyObject*& t = websocket ? websocket_template : http_template;
    if (t == nullptr) {
        PyRef d = PyRef::steal(PyDict_New());
        if (!d || !set(d.get(), k_version, k_3_0.get()) ||
            !set(d.get(), k_spec_version, (websocket ? k_2_4 : k_2_3).get())) {
            return nullptr;
        }
        t = d.release();
    }
    return PyDict_Copy(t);
}

PyObject* optional_text(const std::optional<std::string>& s) noexcept {
    if (!s) return Py_NewRef(Py_None);
    return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace");
}

// The "tls" extension: the connection's facts, read natively once per connection.
PyObject* tls_dict(const core::TlsInfo& tls) noexcept {
    static Interned k_server_cert("server_cert");
    static Interned k_client_cert_chain("client_cert_chain");
    static Interned k_client_cert_name("client_cert_name");
    static Interned k_client_cert_error("client_cert_error");
    static Interned k_tls_version("tls_version");
    static Interned k_cipher_suite("cipher_suite");
    PyRef d = PyRef::steal(PyDict_New());
    PyRef chain = PyRef::steal(PyList_New(0));
    if (!d || !chain) return nullptr;
    for (const auto& pem : tls.client_cert_chain) {
        PyRef text = PyRef::steal(from_utf8(pem));
        if (!text || PyList_Append(chain.get(), text.get()) != 0) return nullptr;
    }
    const bool ok =
        set_new(d.get(), k_server_cert, PyRef::steal(optional_text(tls.server_cert))) &&
        set(d.get(), k_client_cert_chain, chain.get()) &&
        set_new(d.get(), k_client_cert_name, PyRef::steal(optional_text(tls.client_cert_name))) &&
        set_new(d.get(), k_client_cert_error, PyRef::steal(optional_text(tls.client_cert_error))) &&
        set_new(d.get(), k_tls_version, PyRef::steal(PyLong_FromLong(tls.tls_version))) &&
        set_new(d.get(), k_cipher_suite,
                tls.cipher_suite ? PyRef::steal(PyLong_FromLong(*tls.cipher_suite))
                                 : PyRef::borrow(Py_None));
    return ok ? d.release() : nullptr;
}

// scope["extensions"]: an empty dict under each extension name that applies, and "tls"
// over TLS, made anew for every scope (an application may fill them in). Null without an
// error when none applies.
PyObject* extensions_dict(const ScopeInput& in) noexcept {
    PyRef d;
    for (const ScopeExtension& e : kExtensions) {
        if (!(in.websocket ? e.websocket : e.http)) continue;
        if (!d && !(d = PyRef::steal(PyDict_New()))) return nullptr;
        if (!set_new(d.get(), *e.name, PyRef::steal(PyDict_New()))) return nullptr;
    }
    if (in.tls) {
        static Interned k_tls("tls");
        if (!d && !(d = PyRef::steal(PyDict_New()))) return nullptr;
        if (!set_new(d.get(), k_tls, PyRef::steal(tls_dict(*in.tls)))) return nullptr;
    }
    return d.release();
}

std::string_view strip(std::string_view s) noexcept {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The last value of header `name` (lower case), as dict(scope["headers"]) keeps it.
std::optional<std::string_view> last_header(const std::vector<http::Header>& headers,
                                            std::string_view name) noexcept {
    std::optional<std::string_view> found;
    for (const auto& h : headers) {
        const std::string_view n = h.name;
        if (text::iequals(n, name)) {
            found = std::string_view(h.value);
        }
    }
    return found;
}

// uvicorn's ProxyHeadersMiddleware: from a trusted peer, X-Forwarded-Proto gives the scheme
// and X-Forwarded-For the client (the last untrusted host, port 0).
bool apply_forwarded(PyObject* s, const ScopeInput& in, const ScopeSettings& settings) {
    if (auto proto = last_header(in.headers, "x-forwarded-proto")) {
        const std::string_view p = strip(*proto);
        // A WebSocket's scheme stays ws or wss (uvicorn of this Debian release set "https").
        PyRef scheme =
            PyRef::steal(in.websocket ? PyUnicode_FromString(p == "https" ? "wss" : "ws")
                                      : PyUnicode_DecodeLatin1(
                                            p.data(), static_cast<Py_ssize_t>(p.size()), nullptr));
        if (!set_new(s, k_scheme, std::move(scheme))) return false;
    }
    if (auto forwarded = last_header(in.headers, "x-forwarded-for")) {
        std::vector<std::string_view> hosts;
        std::string_view rest = *forwarded;
        for (;;) {
            const auto comma = rest.find(',');
            hosts.push_back(strip(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        std::optional<std::string_view> host;
        if (settings.trust_all) {
            host = hosts.front();
        } else {
            for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) {
                if (!settings.trusts(*it)) {
                    host = *it;
                    break;
                }
            }
        }
        PyRef text = host ? PyRef::steal(PyUnicode_DecodeLatin1(
                                host->data(), static_cast<Py_ssize_t>(host->size()), nullptr))
                          : PyRef::borrow(Py_None);
        PyRef zero = PyRef::steal(PyLong_FromLong(0));
        if (!text || !zero) return false;
        if (!set_new(s, k_client, PyRef::steal(PyTuple_Pack(2, text.get(), zero.get()))))
            return false;
    }
    return true;
}

}  // namespace

bool ScopeSettings::trusts(std::string_view host) const noexcept {
    return trust_all || std::find(trusted.begin(), trusted.end(), host) != trusted.end();
}

PyObject* build_asgi_scope(const ScopeInput& in) noexcept {
    try {
        PyRef scope =
            PyRef::steal(in.server && in.client ? scope_from_template(in.websocket) : PyDict_New());
        if (!scope) return nullptr;
        PyObject* s = scope.get();
        if (!set(s, k_type, in.websocket ? k_websocket.get() : k_http.get())) return nullptr;

        PyRef asgi = PyRef::steal(asgi_dict(in.websocket));
        if (!asgi || !set(s, k_asgi, asgi.get())) return nullptr;
        Interned* version = &k_1_1;
        if (in.version_kind == 2 && !in.pre_11) version = &k_2;
        if (in.version_kind == 1 && !in.pre_11) version = &k_1_0;
        if (!set(s, k_http_version, version->get())) return nullptr;
        if (!in.websocket) {
            PyRef name = PyRef::steal(!in.method_name.empty() ? from_utf8(in.method_name)
                                                              : method_text(in.method_index));
            if (!set_new(s, k_method, std::move(name))) return nullptr;
        }
        Interned& scheme =
            in.websocket ? (in.secure ? k_wss : k_ws) : (in.secure ? k_https : k_http);
        if (!set(s, k_scheme, scheme.get())) return nullptr;
        // path and raw_path start with the root path, as current servers set them: routers
        // take it off again before matching, and request.url keeps it.
        const std::string_view root =
            in.settings ? std::string_view(in.settings->root_path) : std::string_view();
        std::string rooted_path, rooted_raw;
        std::string_view path = in.path, raw_path = in.raw_path;
        if (!root.empty()) {
            path = rooted_path.assign(root).append(in.path);
            raw_path = rooted_raw.assign(root).append(in.raw_path);
        }
        if (!set_new(s, k_path, PyRef::steal(text_of(path))) ||
            !set_new(s, k_raw_path, PyRef::steal(bytes_of(raw_path))) ||
            !(root.empty() ? set(s, k_root_path, k_empty.get())
                           : set_new(s, k_root_path, PyRef::steal(from_utf8(root))))) {
            return nullptr;
        }
        if (!set_new(s, k_query_string, PyRef::steal(bytes_of(in.query))) ||
            !set_new(s, k_headers, PyRef::steal(header_list(in.headers)))) {
            return nullptr;
        }
        // A Unix socket's connections have neither: None, as uvicorn gives.
        if (in.server ? !set_new(s, k_server, PyRef::steal(server_tuple(*in.server)))
                      : !set(s, k_server, Py_None))
            return nullptr;
        if (in.client ? !set_new(s, k_client, PyRef::steal(address_tuple(*in.client)))
                      : !set(s, k_client, Py_None))
            return nullptr;
        if (in.settings && in.settings->proxy_headers && in.client &&
            in.settings->trusts(in.client->address().to_string()) &&
            !apply_forwarded(s, in, *in.settings)) {
            return nullptr;
        }

        // Each request gets its own shallow copy of what the lifespan put in the state.
        if (!set_new(
                s, k_state,
                PyRef::steal(in.settings && in.settings->state ? PyDict_Copy(in.settings->state)
                                                               : PyDict_New()))) {
            return nullptr;
        }
        if (in.websocket && !set_new(s, k_subprotocols, PyRef::steal(subprotocol_list(in.headers))))
            return nullptr;
        if (PyRef extensions = PyRef::steal(extensions_dict(in))) {
            if (!set(s, k_extensions, extensions.get())) return nullptr;
        } else if (PyErr_Occurred()) {
            return nullptr;
        }
        return scope.release();
    } catch (...) {
        return raise_from_current_exception();
    }
}

}  // namespace quarn::py
