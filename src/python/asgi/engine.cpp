#include "python/asgi/engine.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/server/server.hpp"
#include "core/net/tls.hpp"
#include "http/method.hpp"
#include "http/status.hpp"
#include "http/text.hpp"
#include "log/access_log.hpp"
#include "log/logging.hpp"
#include "python/asgi/bridge.hpp"
#include "python/asgi/app_handler.hpp"
#include "python/asgi/lifespan.hpp"
#include "python/services/metrics.hpp"
#include "python/asgi/timeouts.hpp"

namespace quarn::py {
namespace {

EngineState& state_of(PyObject* self) noexcept {
    return unbox<EngineState>(self);
}

// Shared access for everything but run: refused while run() has the engine.
EngineState* shared_access(PyObject* self) noexcept {
    EngineState& engine = state_of(self);
    if (engine.borrow.load() == -1) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return nullptr;
    }
    return &engine;
}

// shared_access() for a setting that only applies before run(): RuntimeError `busy` while
// the server runs.
EngineState* idle_access(PyObject* self, const char* busy) noexcept {
    EngineState* engine = shared_access(self);
    if (engine != nullptr && engine->is_running.load()) {
        PyErr_SetString(PyExc_RuntimeError, busy);
        return nullptr;
    }
    return engine;
}

constexpr double kMaxGracefulSeconds = 1e9;

// host ":" port, IPv6 hosts in brackets, no name resolution.
std::optional<core::tcp::endpoint> parse_address(std::string_view host, std::uint16_t port) {
    core::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 =
            boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return core::tcp::endpoint(v6, port);
    }
    auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return core::tcp::endpoint(v4, port);
}

// Status lines and the access log give the interpreter's own reason phrases (http.HTTPStatus),
// as uvicorn does.
bool load_status_phrases() noexcept {
    PyRef http = PyRef::steal(PyImport_ImportModule("http"));
    PyRef status = http ? PyRef::steal(PyObject_GetAttrString(http.get(), "HTTPStatus")) : PyRef();
    PyRef members = status ? PyRef::steal(PySequence_List(status.get())) : PyRef();
    if (!members) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
        PyObject* member = PyList_GET_ITEM(members.get(), i);
        PyRef phrase = PyRef::steal(PyObject_GetAttrString(member, "phrase"));
        const long code = PyLong_AsLong(member);
        if (!phrase || code == -1) return false;
        const char* text = PyUnicode_AsUTF8(phrase.get());
        if (text == nullptr) return false;
        http::set_reason_phrase(static_cast<unsigned>(code), text);
    }
    return true;
}

PyObject* run_engine(EngineState& engine, PyObject* app, std::string_view host, std::uint16_t port,
                     std::size_t workers, std::optional<std::int32_t> sock_fd) {
    if (engine.is_running.exchange(true))
        return raise(PyExc_RuntimeError, "Server is already running");
    std::unique_ptr<router::Router> router = std::move(engine.router);
    if (!router) return raise(PyExc_RuntimeError, "Router already consumed");
    const PyRef on_listening = std::move(engine.listening_callback);
    const PyRef on_shutdown = std::move(engine.shutdown_callback);
    const bool access_log = engine.access_log.load();
    std::vector<http::Header> default_headers = engine.default_headers;
    if (!load_status_phrases()) return nullptr;

    // The greeting only where no route takes its path: that request is the application's.
    const bool welcome =
        engine.greeting && !router->has_route(http::Method::Get, kWelcomePath);
    // The built-in welcome answer needs a route to be reached; it takes no identifier.
    if (welcome) (void)router->add_route(http::Method::Get, kWelcomePath, 0);
    core::RoutingPolicy routing;
    // A path served for other methods: the application answers 405 or a CORS preflight.
    routing.other_methods_to_handler = true;
    routing.everything_to_handler = !engine.native_404;
    if (routing.everything_to_handler) {
        QUARN_LOG(log::Level::Debug, "_quarn_engine::engine",
                  engine.routing_reason.empty()
                      ? std::string("Every request goes to the application")
                      : fmt::format("Every request goes to the application: {}",
                                    engine.routing_reason));
    } else {
        QUARN_LOG(log::Level::Debug, "_quarn_engine::engine",
                  "Paths no route matches are answered 404 by the engine");
    }
    router->freeze();

    const std::size_t count = workers != 0 ? workers : core::Runtime::default_workers();
    // Checked before the loop starts, so a bad address leaves no loop thread behind.
    auto addr = parse_address(host, port);
    if (!addr) return raise(PyExc_ValueError, "Invalid address: invalid socket address syntax");
    if (sock_fd && *sock_fd < 0) {
        return raise(PyExc_ValueError, fmt::format("Invalid socket descriptor: {}", *sock_fd));
    }
    if (const std::string& error = timeouts_error(); !error.empty()) {
        return raise(PyExc_ValueError, error);
    }
    // One application loop whatever the worker count: app-wide asyncio objects (locks,
    // clients, pools) can only be used from the loop they belong to.
    auto loops = EventLoopHandle::start(1);
    if (!loops) return nullptr;

    // The application's startup runs on its loop before anything listens; a failed startup
    // stops the loop again and serves nothing.
    // Every scope gets a shallow copy of what the lifespan leaves in its state, as uvicorn
    // gives it; without lifespan it stays empty.
    const PyRef state = PyRef::steal(PyDict_New());
    if (!state) return nullptr;
    std::optional<Lifespan> lifespan;
    std::string startup_error;
    if (engine.lifespan != LifespanMode::Off &&
        Lifespan::startup(app, loops->loop(0), state.get(), engine.lifespan == LifespanMode::On,
                          lifespan, startup_error) == Lifespan::Outcome::Failed) {
        loops->stop();
        loops->wait_stopped(5.0);
        return raise(PyExc_RuntimeError, "Application startup failed: " + startup_error);
    }

    ScopeSettings scope_settings;
    scope_settings.root_path = engine.root_path;
    scope_settings.state = state.get();
    scope_settings.proxy_headers = engine.proxy_headers;
    // uvicorn's reading: comma-separated, each stripped; "*" trusts every peer.
    for (std::string_view rest = engine.forwarded_allow_ips;;) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item == "*") scope_settings.trust_all = true;
        scope_settings.trusted.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    auto handler = create_python_handler(app, engine.metrics, *loops, welcome,
                                         std::move(scope_settings), engine.websocket);
    std::shared_ptr<const router::Router> frozen(std::move(router));
    std::string failure;
    std::optional<core::ServerError> serve_error;
    {
        GilRelease unlocked;
        std::shared_ptr<core::Runtime> runtime;
        try {
            runtime = std::make_shared<core::Runtime>(count);
        } catch (const std::exception& e) {
            failure = std::string("Failed to create runtime: ") + e.what();
        }
        if (runtime) {
            auto builder = core::Server::builder();
            builder.config.addr = *addr;
            builder.worker_threads(count);
            builder.config.routing = routing;
            builder.config.max_request_body = engine.max_request_body.load();
            builder.config.drain_timeout = timeouts().drain;
            if (const double graceful = engine.graceful_shutdown.load(); graceful >= 0) {
                builder.config.graceful_drain = true;
                builder.config.drain_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(graceful));
            }
            if (sock_fd) builder.listener(*sock_fd);
            auto seconds = [](double s) {
                return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(s));
            };
            builder.config.connection.keep_alive = seconds(engine.keep_alive_timeout.load());
            builder.config.connection.request_head = seconds(engine.request_head_timeout.load());
            builder.config.connection.request_body = seconds(engine.request_body_timeout.load());
            builder.config.connection.access_log = access_log;
            builder.config.connection.root_path = engine.root_path;
            if (!default_headers.empty()) {
                builder.config.connection.default_headers =
                    std::make_shared<const std::vector<http::Header>>(std::move(default_headers));
            }
            builder.config.backlog = engine.backlog;
            builder.config.limit_concurrency = engine.limit_concurrency;
            builder.config.tls = engine.tls;
            if (on_listening) {
                builder.on_listening = [callback =
                                            on_listening.get()](const core::tcp::endpoint& at) {
                    GilAcquire gil;
                    const std::string address = at.address().to_string();
                    PyRef result = PyRef::steal(PyObject_CallFunction(
                        callback, "s#I", address.data(), static_cast<Py_ssize_t>(address.size()),
                        static_cast<unsigned>(at.port())));
                    // The caller's mistake must not stop the server it asked to hear about.
                    if (!result) PyErr_WriteUnraisable(callback);
                };
            }
            if (on_shutdown) {
                builder.on_stopping = [callback = on_shutdown.get()] {
                    GilAcquire gil;
                    PyRef result = PyRef::steal(PyObject_CallNoArgs(callback));
                    if (!result) PyErr_WriteUnraisable(callback);
                };
            }
            // Connections are served on the application loop's thread: a request that
            // reaches Python then costs no hand-over between threads.
            builder.connection_context = loops->context(0);
            auto server = builder.build_with_router_and_handler(frozen, std::move(handler));
            if (auto served = server.run(*runtime); !served) {
                // In uvicorn's format the caller's error line says it once.
                if (log::installed_style() != log::Style::Uvicorn) {
                    std::fprintf(stderr, "Server error: %s\n", served.error().message.c_str());
                    std::fflush(stderr);
                }
                serve_error = std::move(served.error());
            }
            {
                GilAcquire gil;
                if (lifespan) lifespan->shutdown();
                loops->stop();
            }
            runtime->shutdown();
        }
        handler.reset();
        if (access_log) log::access::flush();
    }
    loops->wait_stopped(5.0);
    if (!failure.empty()) return raise(PyExc_RuntimeError, failure);
    // Nothing was served: the caller must not take the return for a finished run.
    if (serve_error) {
        PyRef args = PyRef::steal(
            Py_BuildValue("(is#)", serve_error->code.value(), serve_error->message.data(),
                          static_cast<Py_ssize_t>(serve_error->message.size())));
        if (args) PyErr_SetObject(PyExc_OSError, args.get());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"app", "host", "port", "workers", "sock_fd"};
    static constexpr Signature sig{"run", names, 5, 1};
    PyObject* a[5];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    EngineState& engine = state_of(self);
    // Called without the runner's routing: the application's own routes, as the runner
    // reads them, beside any added by hand.
    if (!engine.routing_set && engine.router) {
        PyRef routes = PyRef::steal(PyImport_ImportModule("quarn._routes"));
        PyRef install =
            routes ? PyRef::steal(PyObject_GetAttrString(routes.get(), "install_routes")) : PyRef();
        PyRef done = install ? PyRef::steal(PyObject_CallFunctionObjArgs(
                                   install.get(), self, a[0], Py_False, nullptr))
                             : PyRef();
        if (!done) return nullptr;
    }
    int expected = 0;
    if (!engine.borrow.compare_exchange_strong(expected, -1)) {
        return raise(PyExc_RuntimeError, "Already borrowed");
    }
    struct Release {
        EngineState& e;
        ~Release() { e.borrow.store(0); }
    } release{engine};

    std::string_view host = "0.0.0.0";
    std::uint16_t port = 8000;
    std::size_t workers = 0;
    std::optional<std::int32_t> sock_fd;
    if (a[1] != nullptr && !to_str(a[1], "host", host)) return nullptr;
    if (a[2] != nullptr && !to_int(a[2], "port", port)) return nullptr;
    if (a[3] != nullptr && !to_int(a[3], "workers", workers)) return nullptr;
    if (a[4] != nullptr && a[4] != Py_None) {
        std::int32_t fd = 0;
        if (!to_int(a[4], "sock_fd", fd)) return nullptr;
        sock_fd = fd;
    }
    return run_engine(engine, a[0], host, port, workers, sock_fd);
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static constexpr Signature sig{"QuarnEngine", nullptr, 0, 0};
    if (!parse_args(sig, args, kwargs, nullptr)) return nullptr;
    return box_new<EngineState>(type);
}

PyObject* add_route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"method", "path"};
    static constexpr Signature sig{"add_route", names, 2, 2};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string_view method_text;
    std::string_view path;
    if (!to_str(a[0], "method", method_text) || !to_str(a[1], "path", path)) return nullptr;

    EngineState* shared = idle_access(self, "Cannot add routes while server is running");
    if (shared == nullptr) return nullptr;
    EngineState& engine = *shared;
    if (!engine.router) return raise(PyExc_RuntimeError, "Router already consumed");
    auto method = http::parse_method(method_text);
    if (!method) return raise(PyExc_ValueError, method.error());

    const std::uint32_t id = engine.next_handler_id.fetch_add(1);
    if (auto added = engine.router->add_route(*method, path, id); !added) {
        engine.next_handler_id.fetch_sub(1);
        return raise(PyExc_ValueError, added.error());
    }
    Py_RETURN_NONE;
}

// The one-value setters: the value is read and checked first, so a bad argument is
// reported as such even while the server runs; `store` runs on the idle engine only.
template <typename T, typename Read, typename Store>
PyObject* set_value(const Signature& sig, const char* busy, PyObject* self, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, Read read, Store store) {
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    T value{};
    if (!read(a[0], value)) return nullptr;
    EngineState* engine = idle_access(self, busy);
    if (engine == nullptr) return nullptr;
    store(*engine, std::move(value));
    Py_RETURN_NONE;
}

PyObject* set_limit_request_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    static constexpr const char* names[] = {"limit"};
    static constexpr Signature sig{"set_limit_request_body", names, 1, 1};
    return set_value<std::uint64_t>(
        sig, "Cannot change limits while server is running", self, args, nargs, kwnames,
        [](PyObject* o, std::uint64_t& v) { return to_int(o, "limit", v); },
        [](EngineState& e, std::uint64_t v) { e.max_request_body.store(v); });
}

PyObject* set_limit_concurrency(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    static constexpr const char* names[] = {"limit"};
    static constexpr Signature sig{"set_limit_concurrency", names, 1, 1};
    return set_value<std::size_t>(
        sig, "Cannot change limits while server is running", self, args, nargs, kwnames,
        [](PyObject* o, std::size_t& v) { return o == Py_None || to_int(o, "limit", v); },
        [](EngineState& e, std::size_t v) { e.limit_concurrency = v; });
}

PyObject* set_graceful_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    static constexpr const char* names[] = {"timeout_seconds"};
    static constexpr Signature sig{"set_graceful_shutdown", names, 1, 1};
    return set_value<double>(
        sig, "Cannot change the shutdown while server is running", self, args, nargs, kwnames,
        [](PyObject* o, double& seconds) {
            if (!to_f64(o, "timeout_seconds", seconds)) return false;
            // The bound keeps the wait representable as a timer expiry.
            if (!(seconds >= 0 && seconds <= kMaxGracefulSeconds)) {
                raise(PyExc_ValueError, "timeout_seconds must be between 0 and 1000000000 seconds");
                return false;
            }
            return true;
        },
        [](EngineState& e, double seconds) { e.graceful_shutdown.store(seconds); });
}

PyObject* set_timeouts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"keep_alive", "request_head", "request_body"};
    static constexpr Signature sig{"set_timeouts", names, 3, 0};
    PyObject* a[3];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    double values[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (a[i] == nullptr) continue;
        if (!to_f64(a[i], names[i], values[i])) return nullptr;
        // Above zero: a wait of none would close every connection at once.
        if (!(values[i] > 0 && values[i] <= kMaxGracefulSeconds)) {
            return raise(PyExc_ValueError, fmt::format("{} must be above 0 and at most "
                                                       "1000000000 seconds",
                                                       names[i]));
        }
    }
    EngineState* engine = idle_access(self, "Cannot change time-outs while server is running");
    if (engine == nullptr) return nullptr;
    std::atomic<double>* fields[3] = {&engine->keep_alive_timeout, &engine->request_head_timeout,
                                      &engine->request_body_timeout};
    for (int i = 0; i < 3; ++i)
        if (a[i] != nullptr) fields[i]->store(values[i]);
    Py_RETURN_NONE;
}

PyObject* set_websocket(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    static constexpr const char* names[] = {"max_size", "max_queue", "ping_interval",
                                            "ping_timeout", "per_message_deflate"};
    static constexpr Signature sig{"set_websocket", names, 5, 0};
    PyObject* a[5];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    core::WebSocketSettings settings;
    if (a[0] != nullptr && !to_int(a[0], "max_size", settings.max_message)) return nullptr;
    if (a[1] != nullptr && !to_int(a[1], "max_queue", settings.max_queue)) return nullptr;
    if (settings.max_message < 1 || settings.max_queue < 1)
        return raise(PyExc_ValueError, "max_size and max_queue must be 1 or more");
    // Seconds above zero, or None: no pings, or no limit on the wait for an answer.
    std::chrono::steady_clock::duration* waits[] = {&settings.ping_interval,
                                                    &settings.ping_timeout};
    for (int i = 0; i < 2; ++i) {
        PyObject* o = a[2 + i];
        if (o == nullptr) continue;
        if (o == Py_None) {
            *waits[i] = std::chrono::steady_clock::duration::zero();
            continue;
        }
        double seconds = 0;
        if (!to_f64(o, names[2 + i], seconds)) return nullptr;
        if (!(seconds > 0 && seconds <= kMaxGracefulSeconds)) {
            return raise(PyExc_ValueError,
                         fmt::format("{} must be None, or above 0 and at most 1000000000 seconds",
                                     names[2 + i]));
        }
        *waits[i] = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
    }
    if (a[4] != nullptr && !to_bool(a[4], "per_message_deflate", settings.per_message_deflate))
        return nullptr;
    EngineState* engine =
        idle_access(self, "Cannot change WebSocket settings while server is running");
    if (engine == nullptr) return nullptr;
    engine->websocket = settings;
    Py_RETURN_NONE;
}

// set_listening_callback and set_shutdown_callback: a callable or None, kept until run.
template <PyRef EngineState::*Field>
PyObject* set_callback(const Signature& sig, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    if (a[0] != Py_None && !PyCallable_Check(a[0])) {
        return raise(PyExc_TypeError, "callback must be callable or None");
    }
    EngineState* engine = idle_access(self, "Cannot change the callback while server is running");
    if (engine == nullptr) return nullptr;
    engine->*Field = a[0] == Py_None ? PyRef() : PyRef::borrow(a[0]);
    Py_RETURN_NONE;
}

constexpr const char* kCallbackNames[] = {"callback"};

PyObject* set_default_headers(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    static constexpr const char* names[] = {"headers"};
    static constexpr Signature sig{"set_default_headers", names, 1, 1};
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    PyRef items =
        PyRef::steal(PySequence_Fast(a[0], "headers must be a sequence of (name, value)"));
    if (!items) return nullptr;
    std::vector<http::Header> headers;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PySequence_Fast_GET_ITEM(items.get(), i);
        std::string_view name;
        std::string_view value;
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            return raise(PyExc_TypeError, "headers must be a sequence of (name, value)");
        }
        if (!to_str(PyTuple_GET_ITEM(pair, 0), "headers", name) ||
            !to_str(PyTuple_GET_ITEM(pair, 1), "headers", value)) {
            return nullptr;
        }
        if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value)) {
            return raise(PyExc_ValueError, fmt::format("Invalid header: {}: {}", name, value));
        }
        // Names go out in lower case, as the application's do under uvicorn.
        std::string lower(name);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        headers.push_back({std::move(lower), std::string(value)});
    }
    EngineState* engine = idle_access(self, "Cannot change headers while server is running");
    if (engine == nullptr) return nullptr;
    engine->default_headers = std::move(headers);
    Py_RETURN_NONE;
}

// A string argument, or none (`out` left empty) for None.
bool optional_text(PyObject* o, const char* name, std::string& out) {
    if (o == nullptr || o == Py_None) return true;
    std::string_view v;
    if (!to_str(o, name, v)) return false;
    out = std::string(v);
    return true;
}

PyObject* set_ssl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"certfile", "keyfile",   "keyfile_password",
                                            "ca_certs", "cert_reqs", "ciphers"};
    static constexpr Signature sig{"set_ssl", names, 6, 1};
    PyObject* a[6];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    core::TlsOptions options;
    if (!optional_text(a[0], "certfile", options.certfile) ||
        !optional_text(a[1], "keyfile", options.keyfile) ||
        !optional_text(a[2], "keyfile_password", options.password) ||
        !optional_text(a[3], "ca_certs", options.ca_certs) ||
        !optional_text(a[5], "ciphers", options.ciphers)) {
        return nullptr;
    }
    if (a[4] != nullptr && a[4] != Py_None && !to_int(a[4], "cert_reqs", options.cert_reqs))
        return nullptr;
    std::shared_ptr<core::ssl::context> context;
    if (!options.certfile.empty()) {
        // A file that cannot be opened is the operating system's error, with its name.
        for (const std::string* file : {&options.certfile, &options.keyfile, &options.ca_certs}) {
            if (file->empty()) continue;
            if (std::FILE* f = std::fopen(file->c_str(), "rb")) {
                std::fclose(f);
            } else {
                return PyErr_SetFromErrnoWithFilename(PyExc_OSError, file->c_str());
            }
        }
        auto made = core::make_tls_context(options);
        if (!made) return raise(PyExc_ValueError, made.error());
        context = std::move(*made);
    } else if (a[1] != nullptr && a[1] != Py_None) {
        return raise(PyExc_ValueError, "keyfile given without certfile");
    }
    EngineState* engine = idle_access(self, "Cannot change TLS while server is running");
    if (engine == nullptr) return nullptr;
    engine->tls = std::move(context);
    Py_RETURN_NONE;
}

PyObject* set_backlog(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"backlog"};
    static constexpr Signature sig{"set_backlog", names, 1, 1};
    return set_value<std::int32_t>(
        sig, "Cannot change the backlog while server is running", self, args, nargs, kwnames,
        [](PyObject* o, std::int32_t& backlog) {
            if (!to_int(o, "backlog", backlog)) return false;
            if (backlog < 1) {
                raise(PyExc_ValueError, "backlog must be 1 or more");
                return false;
            }
            return true;
        },
        [](EngineState& e, std::int32_t backlog) { e.backlog = backlog; });
}

PyObject* set_root_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    static constexpr const char* names[] = {"root_path"};
    static constexpr Signature sig{"set_root_path", names, 1, 1};
    return set_value<std::string_view>(
        sig, "Cannot change the root path while server is running", self, args, nargs, kwnames,
        [](PyObject* o, std::string_view& v) { return to_str(o, "root_path", v); },
        [](EngineState& e, std::string_view v) { e.root_path = std::string(v); });
}

PyObject* set_lifespan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"mode"};
    static constexpr Signature sig{"set_lifespan", names, 1, 1};
    return set_value<LifespanMode>(
        sig, "Cannot change lifespan while server is running", self, args, nargs, kwnames,
        [](PyObject* o, LifespanMode& mode) {
            std::string_view text;
            if (!to_str(o, "mode", text)) return false;
            if (text == "auto") {
                mode = LifespanMode::Auto;
            } else if (text == "on") {
                mode = LifespanMode::On;
            } else if (text == "off") {
                mode = LifespanMode::Off;
            } else {
                raise(PyExc_ValueError, "lifespan mode must be 'auto', 'on' or 'off'");
                return false;
            }
            return true;
        },
        [](EngineState& e, LifespanMode mode) { e.lifespan = mode; });
}

PyObject* set_proxy_headers(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    static constexpr const char* names[] = {"enabled", "forwarded_allow_ips"};
    static constexpr Signature sig{"set_proxy_headers", names, 2, 1};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    bool enabled = false;
    std::string_view ips = "127.0.0.1";
    if (!to_bool(a[0], "enabled", enabled)) return nullptr;
    if (a[1] != nullptr && !to_str(a[1], "forwarded_allow_ips", ips)) return nullptr;
    EngineState* engine = idle_access(self, "Cannot change proxy headers while server is running");
    if (engine == nullptr) return nullptr;
    engine->proxy_headers = enabled;
    engine->forwarded_allow_ips = std::string(ips);
    Py_RETURN_NONE;
}

PyObject* set_access_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    static constexpr const char* names[] = {"enabled"};
    static constexpr Signature sig{"set_access_log", names, 1, 1};
    return set_value<bool>(
        sig, "Cannot change the access log while server is running", self, args, nargs, kwnames,
        [](PyObject* o, bool& v) { return to_bool(o, "enabled", v); },
        [](EngineState& e, bool v) { e.access_log.store(v); });
}

PyObject* set_routing(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    static constexpr const char* names[] = {"native_404", "greeting", "reason"};
    static constexpr Signature sig{"set_routing", names, 3, 0};
    PyObject* a[3];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    bool native_404 = true;
    bool greeting = false;
    std::string_view reason;
    if (a[0] != nullptr && !to_bool(a[0], "native_404", native_404)) return nullptr;
    if (a[1] != nullptr && !to_bool(a[1], "greeting", greeting)) return nullptr;
    if (a[2] != nullptr && !to_str(a[2], "reason", reason)) return nullptr;
    EngineState* engine = idle_access(self, "Cannot change routing while server is running");
    if (engine == nullptr) return nullptr;
    engine->native_404 = native_404;
    engine->greeting = greeting;
    engine->routing_set = true;
    engine->routing_reason = std::string(reason);
    Py_RETURN_NONE;
}

PyObject* set_listening_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    static constexpr Signature sig{"set_listening_callback", kCallbackNames, 1, 1};
    return set_callback<&EngineState::listening_callback>(sig, self, args, nargs, kwnames);
}

PyObject* set_shutdown_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    static constexpr Signature sig{"set_shutdown_callback", kCallbackNames, 1, 1};
    return set_callback<&EngineState::shutdown_callback>(sig, self, args, nargs, kwnames);
}

PyObject* route_count(PyObject* self) {
    EngineState* engine = shared_access(self);
    return engine ? PyLong_FromUnsignedLong(engine->next_handler_id.load()) : nullptr;
}

PyObject* is_running(PyObject* self) {
    return PyBool_FromLong(state_of(self).is_running.load());
}

PyObject* metrics(PyObject* self) {
    return new_metrics_collector(state_of(self).metrics);
}

PyMethodDef kMethods[] = {
    method<add_route>("add_route", "add_route($self, method, path)\n--\n\n"),
    method<run>("run", "run($self, app, host=..., port=8000, workers=0, sock_fd=None)\n--\n\n"),
    method<set_limit_request_body>("set_limit_request_body",
                                   "set_limit_request_body($self, limit)\n--\n\n"),
    method<set_graceful_shutdown>("set_graceful_shutdown",
                                  "set_graceful_shutdown($self, timeout_seconds)\n--\n\n"),
    method<set_timeouts>("set_timeouts",
                         "set_timeouts($self, keep_alive=5.0, request_head=30.0, "
                         "request_body=30.0)\n--\n\n"),
    method<set_websocket>("set_websocket",
                          "set_websocket($self, max_size=16777216, max_queue=32, "
                          "ping_interval=20.0, ping_timeout=20.0, per_message_deflate=True)"
                          "\n--\n\n"),
    method<set_listening_callback>("set_listening_callback",
                                   "set_listening_callback($self, callback)\n--\n\n"),
    method<set_access_log>("set_access_log", "set_access_log($self, enabled)\n--\n\n"),
    method<set_root_path>("set_root_path", "set_root_path($self, root_path)\n--\n\n"),
    method<set_default_headers>("set_default_headers",
                                "set_default_headers($self, headers)\n--\n\n"),
    method<set_backlog>("set_backlog", "set_backlog($self, backlog)\n--\n\n"),
    method<set_ssl>("set_ssl",
                    "set_ssl($self, certfile, keyfile=None, keyfile_password=None, ca_certs=None, "
                    "cert_reqs=0, ciphers=None)\n--\n\n"),
    method<set_limit_concurrency>("set_limit_concurrency",
                                  "set_limit_concurrency($self, limit)\n--\n\n"),
    method<set_lifespan>("set_lifespan", "set_lifespan($self, mode)\n--\n\n"),
    method<set_proxy_headers>("set_proxy_headers",
                              "set_proxy_headers($self, enabled, forwarded_allow_ips='127.0.0.1')"
                              "\n--\n\n"),
    method<set_routing>("set_routing",
                        "set_routing($self, native_404=True, greeting=False, reason='')\n--\n\n"),
    method<set_shutdown_callback>("set_shutdown_callback",
                                  "set_shutdown_callback($self, callback)\n--\n\n"),
    kMethodsEnd,
};

PyGetSetDef kProperties[] = {
    property<route_count>("route_count"),
    property<is_running>("is_running"),
    property<metrics>("metrics"),
    kPropertiesEnd,
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* quarn_engine_type() noexcept {
    return create_type(g_type, {.name = "QuarnEngine",
                                .doc = "QuarnEngine()\n--\n\n",
                                .basicsize = sizeof(Box<EngineState>),
                                .tp_new = &engine_new,
                                .dealloc = &box_dealloc<EngineState>,
                                .methods = kMethods,
                                .properties = kProperties});
}

}  // namespace quarn::py
