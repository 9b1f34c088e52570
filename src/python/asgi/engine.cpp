#include "python/asgi/engine.hpp"

#include <chrono>
#include <concepts>
#include <cstdio>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/metrics_endpoint.hpp"
#include "core/net/tls.hpp"
#include "core/server/server.hpp"
#include "http/method.hpp"
#include "http/status.hpp"
#include "http/text.hpp"
#include "log/access_log.hpp"
#include "log/logging.hpp"
#include "metrics/recorder.hpp"
#include "python/asgi/app_handler.hpp"
#include "python/asgi/bridge.hpp"
#include "python/asgi/lifespan.hpp"
#include "python/asgi/timeouts.hpp"
#include "python/binding/logging.hpp"
#include "python/services/metrics.hpp"
#include "text/ascii.hpp"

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

// The longest wait an option may set: it stays representable as a timer expiry.
constexpr double kMaxSeconds = 1e9;

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

// `option`, or the environment's value for `wait`; false with ValueError set when that
// value is not a number of seconds in range.
bool resolve_wait(const std::optional<double>& option, Wait wait, double& out) {
    if (option) {
        out = *option;
        return true;
    }
    const auto& from_environment = environment_wait(wait);
    if (!from_environment) {
        raise(PyExc_ValueError, from_environment.error());
        return false;
    }
    out = *from_environment;
    return true;
}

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
    // Taken whole; the callbacks are run's to hold from here on.
    const EngineConfig config = engine.config;
    engine.config.on_listening = PyRef();
    engine.config.on_shutdown = PyRef();
    engine.config.on_request_limit = PyRef();
    if (!load_status_phrases()) return nullptr;

    // The greeting only where no route takes its path: that request is the application's.
    const bool welcome = config.greeting && !router->has_route(http::Method::Get, kWelcomePath);
    // The built-in welcome answer needs a route to be reached; it takes no identifier.
    if (welcome) (void)router->add_route(http::Method::Get, kWelcomePath, 0);
    core::RoutingPolicy routing;
    // A path served for other methods: the application answers 405 or a CORS preflight.
    routing.other_methods_to_handler = true;
    routing.everything_to_handler = !config.native_404;
    if (routing.everything_to_handler) {
        QUARN_LOG(
            log::Level::Debug, "_quarn_engine::engine",
            config.routing_reason.empty()
                ? std::string("Every request goes to the application")
                : fmt::format("Every request goes to the application: {}", config.routing_reason));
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
    // The waits configure() left unset come from the environment, checked before serving.
    double drain_seconds = 0;
    double start_seconds = 0;
    double lifespan_seconds = 0;
    if (!resolve_wait(config.drain, Wait::Drain, drain_seconds) ||
        !resolve_wait(config.start, Wait::Start, start_seconds) ||
        !resolve_wait(config.lifespan_wait, Wait::Lifespan, lifespan_seconds)) {
        return nullptr;
    }
    // This process's cell of the shared metrics, claimed before anything is served.
    metrics::Recorder* recorder = nullptr;
    std::shared_ptr<core::RequestHandler> metrics_endpoint;
    if (config.metrics_segment) {
        auto segment = metrics::Segment::map(*config.metrics_segment);
        if (!segment) return raise(PyExc_ValueError, segment.error());
        std::vector<std::string> templates = engine.route_templates;
        if (welcome) templates[0] = std::string(kWelcomePath);
        auto attached = metrics::Recorder::attach(*segment, config.metrics_worker, templates);
        if (!attached) return raise(PyExc_ValueError, attached.error());
        if ((*attached)->shared_cell()) {
            QUARN_LOG(log::Level::Warn, "_quarn_engine::engine",
                      "Every cell of the metrics segment is taken: this process shares one");
        }
        recorder = metrics::Recorder::activate(std::move(*attached));
        if (config.metrics_listener)
            metrics_endpoint = std::make_shared<core::MetricsEndpoint>(*segment);
    } else if (config.metrics_listener) {
        return raise(PyExc_ValueError, "metrics_listener needs metrics_segment");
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
    if (config.lifespan != LifespanMode::Off &&
        Lifespan::startup(app, loops->loop(0), state.get(), config.lifespan == LifespanMode::On,
                          lifespan_seconds, lifespan, startup_error) == Lifespan::Outcome::Failed) {
        loops->stop();
        loops->wait_stopped(5.0);
        return raise(PyExc_RuntimeError, "Application startup failed: " + startup_error);
    }

    ScopeSettings scope_settings;
    scope_settings.root_path = config.server.connection.root_path;
    scope_settings.state = state.get();
    scope_settings.proxy_headers = config.proxy_headers;
    // uvicorn's reading: comma-separated, each stripped; "*" trusts every peer.
    for (std::string_view rest = config.forwarded_allow_ips;;) {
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
    auto handler =
        create_python_handler(app, engine.metrics, *loops, welcome, std::move(scope_settings),
                              config.server.connection.websocket, seconds(start_seconds));
    std::shared_ptr<const router::Router> frozen(std::move(router));
    const PyRef& on_listening = config.on_listening;
    const PyRef& on_shutdown = config.on_shutdown;
    const PyRef& on_request_limit = config.on_request_limit;
    const bool access_log = config.access_log;
    std::shared_ptr<core::AccessLog> access;
    if (access_log) {
        access = std::make_shared<core::AccessLog>();
        access->format = config.access_log_format;
        access->json = config.access_log_json;
        access->root_path = config.server.connection.root_path;
        if (config.access_log_handler) {
            std::vector<std::string> headers;
            if (config.access_log_format) {
                const auto names = config.access_log_format->headers();
                headers.assign(names.begin(), names.end());
            }
            access->sink =
                new_python_access_sink(config.access_log_handler.get(), std::move(headers));
        }
    }
    std::string failure;
    std::optional<core::ServerError> serve_error;
    {
        GilRelease unlocked;
        std::optional<core::Runtime> runtime;
        try {
            runtime.emplace(count);
        } catch (const std::exception& e) {
            failure = std::string("Failed to create runtime: ") + e.what();
        }
        if (runtime) {
            auto builder = core::Server::builder();
            builder.config = config.server;
            builder.config.connection.access_log = access;
            builder.config.addr = *addr;
            builder.worker_threads(count);
            builder.config.routing = routing;
            builder.config.graceful_drain = config.graceful_shutdown.has_value();
            builder.config.drain_timeout =
                seconds(config.graceful_shutdown.value_or(drain_seconds));
            if (sock_fd) builder.listener(*sock_fd);
            builder.config.connection.recorder = recorder;
            if (metrics_endpoint) builder.side_listener(*config.metrics_listener, metrics_endpoint);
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
            if (on_request_limit) {
                builder.on_request_limit = [callback = on_request_limit.get()] {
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
    // What other threads logged during the run comes before what the caller says next.
    deliver_queued_logs();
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
    if (!engine.config.routing_set && engine.router) {
        PyRef routes = PyRef::steal(PyImport_ImportModule("quarn._routes"));
        PyRef install =
            routes ? PyRef::steal(PyObject_GetAttrString(routes.get(), "install_routes")) : PyRef();
        PyRef done = install ? PyRef::steal(PyObject_CallFunctionObjArgs(install.get(), self, a[0],
                                                                         Py_False, nullptr))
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
    engine.route_templates.resize(std::max<std::size_t>(engine.route_templates.size(), id + 1));
    engine.route_templates[id] = std::string(path);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// configure(**options): each option named sets one setting; the others keep theirs.

// Seconds from 0 to 1e9 (above 0 where `above_zero`); None is refused unless `none_ok`.
// False with the Python error set.
bool read_seconds(PyObject* o, const char* name, bool above_zero, bool none_ok,
                  std::optional<double>& out) {
    if (o == Py_None && none_ok) {
        out.reset();
        return true;
    }
    double value = 0;
    if (!to_f64(o, name, value)) return false;
    // A wait of none where one must be above zero would close every connection at once.
    if (above_zero ? value > 0 && value <= kMaxSeconds : value >= 0 && value <= kMaxSeconds) {
        out = value;
        return true;
    }
    raise(PyExc_ValueError,
          fmt::format("{} must be {}{} 1000000000 seconds", name, none_ok ? "None, or " : "",
                      above_zero ? "above 0 and at most" : "between 0 and"));
    return false;
}

bool read_text(PyObject* o, const char* name, std::string& out) {
    std::string_view v;
    if (!to_str(o, name, v)) return false;
    out = std::string(v);
    return true;
}

// A string, or none (`out` left empty) for None.
bool optional_text(PyObject* o, const char* name, std::string& out) {
    if (o != Py_None) return read_text(o, name, out);
    out.clear();
    return true;
}

bool read_headers(PyObject* o, const char* name, EngineConfig& c) {
    PyRef items = PyRef::steal(
        PySequence_Fast(o, fmt::format("{} must be a sequence of (name, value)", name).c_str()));
    if (!items) return false;
    std::vector<http::Header> headers;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PySequence_Fast_GET_ITEM(items.get(), i);
        std::string_view header_name;
        std::string_view value;
        // A list too: a worker process gets the runner's options through JSON.
        if (!(PyTuple_Check(pair) || PyList_Check(pair)) || PySequence_Fast_GET_SIZE(pair) != 2) {
            raise(PyExc_TypeError, fmt::format("{} must be a sequence of (name, value)", name));
            return false;
        }
        if (!to_str(PySequence_Fast_GET_ITEM(pair, 0), name, header_name) ||
            !to_str(PySequence_Fast_GET_ITEM(pair, 1), name, value)) {
            return false;
        }
        if (!http::is_valid_header_name(header_name) || !http::is_valid_header_value(value)) {
            raise(PyExc_ValueError, fmt::format("Invalid header: {}: {}", header_name, value));
            return false;
        }
        // Names go out in lower case, as the application's do under uvicorn.
        std::string lower(header_name);
        text::lowercase(lower);
        headers.push_back({std::move(lower), std::string(value)});
    }
    c.server.connection.default_headers =
        headers.empty() ? nullptr
                        : std::make_shared<const std::vector<http::Header>>(std::move(headers));
    return true;
}

bool read_lifespan(PyObject* o, const char* name, EngineConfig& c) {
    std::string_view text;
    if (!to_str(o, name, text)) return false;
    if (text == "auto") {
        c.lifespan = LifespanMode::Auto;
    } else if (text == "on") {
        c.lifespan = LifespanMode::On;
    } else if (text == "off") {
        c.lifespan = LifespanMode::Off;
    } else {
        raise(PyExc_ValueError, fmt::format("{} must be 'auto', 'on' or 'off'", name));
        return false;
    }
    return true;
}

template <std::unsigned_integral T>
bool read_count(PyObject* o, const char* name, T& out) {
    if (!to_int(o, name, out)) return false;
    if (out >= 1) return true;
    raise(PyExc_ValueError, fmt::format("{} must be 1 or more", name));
    return false;
}

// The server's TLS context from the ssl_* options; null when there is no certificate.
// False with the Python error set.
bool make_tls(const core::TlsOptions& options, std::shared_ptr<core::ssl::context>& out) {
    out.reset();
    if (options.certfile.empty()) {
        if (options.keyfile.empty()) return true;
        raise(PyExc_ValueError, "ssl_keyfile given without ssl_certfile");
        return false;
    }
    // A file that cannot be opened is the operating system's error, with its name.
    for (const std::string* file : {&options.certfile, &options.keyfile, &options.ca_certs}) {
        if (file->empty()) continue;
        if (std::FILE* f = std::fopen(file->c_str(), "rb")) {
            std::fclose(f);
        } else {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, file->c_str());
            return false;
        }
    }
    auto made = core::make_tls_context(options);
    if (!made) {
        raise(PyExc_ValueError, made.error());
        return false;
    }
    out = std::move(*made);
    return true;
}

// Readers of one kind of option, for the table below: each sets one field of the draft.
template <std::string core::TlsOptions::*Field>
bool tls_text(PyObject* o, const char* name, EngineConfig& c) {
    return optional_text(o, name, c.tls.*Field);
}

template <std::chrono::steady_clock::duration core::ConnectionSettings::*Field>
bool connection_wait(PyObject* o, const char* name, EngineConfig& c) {
    std::optional<double> s;
    if (!read_seconds(o, name, true, false, s)) return false;
    c.server.connection.*Field = seconds(*s);
    return true;
}

// Seconds, or None for the default.
template <std::optional<double> EngineConfig::*Field>
bool engine_wait(PyObject* o, const char* name, EngineConfig& c) {
    return read_seconds(o, name, false, true, c.*Field);
}

// A ping wait: seconds above zero, or None (zero: no pings, or no limit on the answer).
template <std::chrono::steady_clock::duration core::WebSocketSettings::*Field>
bool ping_wait(PyObject* o, const char* name, EngineConfig& c) {
    std::optional<double> s;
    if (!read_seconds(o, name, true, true, s)) return false;
    c.server.connection.websocket.*Field =
        s ? seconds(*s) : std::chrono::steady_clock::duration::zero();
    return true;
}

// A number, or None for none (0).
template <auto core::ServerConfig::*Field>
bool count_or_none(PyObject* o, const char* name, EngineConfig& c) {
    c.server.*Field = 0;
    return o == Py_None || to_int(o, name, c.server.*Field);
}

template <PyRef EngineConfig::*Field>
bool callable_option(PyObject* o, const char* name, EngineConfig& c) {
    if (o != Py_None && !PyCallable_Check(o)) {
        raise(PyExc_TypeError, fmt::format("{} must be callable or None", name));
        return false;
    }
    c.*Field = o == Py_None ? PyRef() : PyRef::borrow(o);
    return true;
}

// A descriptor, or None for none.
template <std::optional<int> EngineConfig::*Field>
bool descriptor_option(PyObject* o, const char* name, EngineConfig& c) {
    if (o == Py_None) {
        (c.*Field).reset();
        return true;
    }
    int fd = 0;
    if (!to_int(o, name, fd)) return false;
    if (fd < 0) {
        raise(PyExc_ValueError, fmt::format("{} must be a descriptor (0 or more) or None", name));
        return false;
    }
    c.*Field = fd;
    return true;
}

// A template of named fields (log/access_format.hpp), or None for uvicorn's line.
bool read_access_format(PyObject* o, const char* name, EngineConfig& c) {
    if (o == Py_None) {
        c.access_log_format.reset();
        return true;
    }
    std::string_view text;
    if (!to_str(o, name, text)) return false;
    auto format = log::access::Format::parse(text);
    if (!format) {
        raise(PyExc_ValueError, fmt::format("{}: {}", name, format.error()));
        return false;
    }
    c.access_log_format = std::make_shared<const log::access::Format>(std::move(*format));
    return true;
}

struct Option {
    const char* name;
    // Reads the value into the draft configuration; false with the Python error set.
    bool (*read)(PyObject* value, const char* name, EngineConfig& c);
    bool tls = false;  // one of the ssl_* options, which make the TLS context together
};

// Read in this order, so that of two bad values the same one is always reported. The
// names are the runner's options where it has one.
constexpr Option kOptions[] = {
    {"limit_request_body", [](PyObject* o, const char* n,
                              EngineConfig& c) { return to_int(o, n, c.server.max_request_body); }},
    {"limit_concurrency", &count_or_none<&core::ServerConfig::limit_concurrency>},
    {"backlog",
     [](PyObject* o, const char* n, EngineConfig& c) {
         if (!to_int(o, n, c.server.backlog)) return false;
         if (c.server.backlog >= 1) return true;
         raise(PyExc_ValueError, fmt::format("{} must be 1 or more", n));
         return false;
     }},
    {"timeout_graceful_shutdown", &engine_wait<&EngineConfig::graceful_shutdown>},
    {"timeout_keep_alive", &connection_wait<&core::ConnectionSettings::keep_alive>},
    {"timeout_request_head", &connection_wait<&core::ConnectionSettings::request_head>},
    {"timeout_request_body", &connection_wait<&core::ConnectionSettings::request_body>},
    {"timeout_drain", &engine_wait<&EngineConfig::drain>},
    {"timeout_start", &engine_wait<&EngineConfig::start>},
    {"timeout_lifespan", &engine_wait<&EngineConfig::lifespan_wait>},
    {"root_path", [](PyObject* o, const char* n,
                     EngineConfig& c) { return read_text(o, n, c.server.connection.root_path); }},
    {"header", &read_headers},
    {"access_log",
     [](PyObject* o, const char* n, EngineConfig& c) { return to_bool(o, n, c.access_log); }},
    {"access_log_format", &read_access_format},
    {"access_log_json",
     [](PyObject* o, const char* n, EngineConfig& c) { return to_bool(o, n, c.access_log_json); }},
    {"access_log_handler", &callable_option<&EngineConfig::access_log_handler>},
    {"lifespan", &read_lifespan},
    {"proxy_headers",
     [](PyObject* o, const char* n, EngineConfig& c) { return to_bool(o, n, c.proxy_headers); }},
    {"forwarded_allow_ips", [](PyObject* o, const char* n,
                               EngineConfig& c) { return read_text(o, n, c.forwarded_allow_ips); }},
    {"ssl_certfile", &tls_text<&core::TlsOptions::certfile>, true},
    {"ssl_keyfile", &tls_text<&core::TlsOptions::keyfile>, true},
    {"ssl_keyfile_password", &tls_text<&core::TlsOptions::password>, true},
    {"ssl_ca_certs", &tls_text<&core::TlsOptions::ca_certs>, true},
    {"ssl_cert_reqs",
     [](PyObject* o, const char* n, EngineConfig& c) {
         c.tls.cert_reqs = 0;
         return o == Py_None || to_int(o, n, c.tls.cert_reqs);
     },
     true},
    {"ssl_ciphers", &tls_text<&core::TlsOptions::ciphers>, true},
    {"ws_max_size",
     [](PyObject* o, const char* n, EngineConfig& c) {
         return read_count(o, n, c.server.connection.websocket.max_message);
     }},
    {"ws_max_queue",
     [](PyObject* o, const char* n, EngineConfig& c) {
         return read_count(o, n, c.server.connection.websocket.max_queue);
     }},
    {"ws_ping_interval", &ping_wait<&core::WebSocketSettings::ping_interval>},
    {"ws_ping_timeout", &ping_wait<&core::WebSocketSettings::ping_timeout>},
    {"ws_per_message_deflate",
     [](PyObject* o, const char* n, EngineConfig& c) {
         return to_bool(o, n, c.server.connection.websocket.per_message_deflate);
     }},
    {"native_404",
     [](PyObject* o, const char* n, EngineConfig& c) {
         c.routing_set = true;
         return to_bool(o, n, c.native_404);
     }},
    {"greeting",
     [](PyObject* o, const char* n, EngineConfig& c) {
         c.routing_set = true;
         return to_bool(o, n, c.greeting);
     }},
    {"routing_reason",
     [](PyObject* o, const char* n, EngineConfig& c) {
         c.routing_set = true;
         return read_text(o, n, c.routing_reason);
     }},
    {"limit_max_requests", &count_or_none<&core::ServerConfig::limit_max_requests>},
    {"heartbeat_fd",
     [](PyObject* o, const char* n, EngineConfig& c) {
         c.server.heartbeat_fd = -1;
         return o == Py_None || to_int(o, n, c.server.heartbeat_fd);
     }},
    {"on_listening", &callable_option<&EngineConfig::on_listening>},
    {"on_shutdown", &callable_option<&EngineConfig::on_shutdown>},
    {"on_request_limit", &callable_option<&EngineConfig::on_request_limit>},
    {"metrics_segment", &descriptor_option<&EngineConfig::metrics_segment>},
    {"metrics_worker",
     [](PyObject* o, const char* n, EngineConfig& c) { return to_int(o, n, c.metrics_worker); }},
    {"metrics_listener", &descriptor_option<&EngineConfig::metrics_listener>},
};

// Gives the exception being raised an `option` attribute naming the option whose value
// it is about, so that a caller can tell which of its settings was refused.
void name_the_option(const char* name) noexcept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        PyRef text = PyRef::steal(PyUnicode_FromString(name));
        if (!text || PyObject_SetAttrString(value, "option", text.get()) != 0) PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

PyObject* configure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 0) return raise(PyExc_TypeError, "configure() takes keyword options only");
    constexpr std::size_t kCount = std::size(kOptions);
    PyObject* given[kCount] = {};
    const Py_ssize_t named = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < named; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t i = 0;
        while (i < kCount && PyUnicode_CompareWithASCIIString(key, kOptions[i].name) != 0)
            ++i;
        if (i == kCount) {
            PyErr_Format(PyExc_TypeError, "configure() got an unknown option '%U'", key);
            return nullptr;
        }
        given[i] = args[k];
    }
    // Everything is read and checked before anything is set: a bad value changes nothing,
    // and is reported as such even while the server runs.
    EngineConfig draft = state_of(self).config;
    bool tls_named = false;
    for (std::size_t i = 0; i < kCount; ++i) {
        if (given[i] == nullptr) continue;
        if (!kOptions[i].read(given[i], kOptions[i].name, draft)) {
            name_the_option(kOptions[i].name);
            return nullptr;
        }
        tls_named = tls_named || kOptions[i].tls;
    }
    if (tls_named && !make_tls(draft.tls, draft.server.tls)) return nullptr;
    EngineState* engine = idle_access(self, "Cannot configure the engine while server is running");
    if (engine == nullptr) return nullptr;
    engine->config = std::move(draft);
    Py_RETURN_NONE;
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
    method<configure>("configure", "configure($self, /, **options)\n--\n\n"),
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
