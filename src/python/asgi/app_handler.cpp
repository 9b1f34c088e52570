#include "python/asgi/app_handler.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "core/channel_body.hpp"
#include "core/runtime/deadlines.hpp"
#include "core/runtime/errors.hpp"
#include "core/runtime/limits.hpp"
#include "core/service.hpp"
#include "core/websocket/websocket.hpp"
#include "http/text.hpp"
#include "log/logging.hpp"
#include "python/asgi/asgi.hpp"
#include "python/asgi/scope.hpp"

#include "text/ascii.hpp"

namespace quarn::py {
namespace {

using core::Task;

Interned k_create_task("create_task");
Interned k_add_done_callback("add_done_callback");
Interned k_iscoroutine("iscoroutine");

// A Python reference that native threads may hold and drop: it is released with the
// interpreter lock taken.
struct SharedPyObject {
    explicit SharedPyObject(PyObject* o) : obj(Py_NewRef(o)) {}
    ~SharedPyObject() {
        GilAcquire gil;
        Py_DECREF(obj);
    }
    PyObject* obj;
};

// Everything one request needs on the loop thread; native data only.
struct LoopRequest {
    std::shared_ptr<SharedPyObject> app;
    PyObject* loop;  // owned by the EventLoopHandle, which the handler keeps alive
    ScopeInput scope;
    std::string body;                             // the whole body, when it came with the head
    std::optional<core::BodySource> body_source;  // else fed as it arrives
    StartSender start_tx;
    BodySender body_tx;
    std::shared_ptr<RequestLink> link;
    std::shared_ptr<LoopInbox> inbox;
    // WebSocket sessions only.
    std::optional<core::Receiver<core::WsEvent>> ws_in;
    std::optional<core::Sender<core::WsFrame>> ws_out;
};

// loop.create_task(coro) (new reference). With no task factory and no debug mode that is
// Task(coro, loop=loop), made here without running the loop's Python method.
PyObject* create_task(PyObject* loop, PyObject* coro) noexcept {
    static Interned k_task_factory("_task_factory");
    static Interned k_debug("_debug");
    static Interned k_task("Task");
    static Interned k_loop("loop");
    static PyObject* task_type = nullptr;
    static PyObject* loop_kwnames = nullptr;
    if (task_type == nullptr) {
        PyObject* asyncio = asyncio_module();
        if (asyncio == nullptr) return nullptr;
        task_type = PyObject_GetAttr(asyncio, k_task.get());
        if (task_type == nullptr) return nullptr;
    }
    if (loop_kwnames == nullptr) {
        loop_kwnames = PyTuple_Pack(1, k_loop.get());
        if (loop_kwnames == nullptr) return nullptr;
    }
    // Only the stock loop class keeps these attributes; anything else takes the method.
    PyObject* factory = PyObject_GetAttr(loop, k_task_factory.get());
    PyObject* debug = factory != nullptr ? PyObject_GetAttr(loop, k_debug.get()) : nullptr;
    const bool plain = factory == Py_None && debug == Py_False;
    Py_XDECREF(factory);
    Py_XDECREF(debug);
    PyErr_Clear();
    if (!plain) return PyObject_CallMethodOneArg(loop, k_create_task.get(), coro);
    PyObject* args[] = {coro, loop};
    return PyObject_Vectorcall(task_type, args, 1, loop_kwnames);
}

// Loop thread, interpreter lock held: build the callables and the scope, call the
// application and schedule its coroutine. A failure goes back as the start message.
void start_on_loop(LoopRequest& r) {
    StartSender report = r.start_tx;  // kept until the application is running
    auto fail = [&] {
        AsgiStart failure;
        failure.init_failed = true;
        failure.init_error = take_error_text();
        report.try_send(std::move(failure));
    };
    PyObject* receive = nullptr;
    PyObject* send = nullptr;
    const bool created =
        r.scope.websocket
            ? create_websocket_callables(std::move(r.start_tx), std::move(r.body_tx),
                                         std::move(*r.ws_in), std::move(*r.ws_out),
                                         std::move(r.inbox), &receive, &send)
            : create_asgi_callables(std::move(r.body), std::move(r.body_source),
                                    std::move(r.start_tx), std::move(r.body_tx), std::move(r.link),
                                    std::move(r.inbox), &receive, &send);
    if (!created) return fail();
    PyRef receive_ref = PyRef::steal(receive), send_ref = PyRef::steal(send);
    PyRef scope = PyRef::steal(build_asgi_scope(r.scope));
    if (!scope) return fail();
    PyRef coro =
        PyRef::steal(PyObject_CallFunctionObjArgs(r.app->obj, scope.get(), receive, send, nullptr));
    if (!coro) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        }
        return fail();
    }
    // An async def's coroutine needs no asyncio call to be recognised.
    if (!PyCoro_CheckExact(coro.get())) {
        PyObject* asyncio = asyncio_module();
        if (asyncio == nullptr) return fail();
        PyRef is_coro =
            PyRef::steal(PyObject_CallMethodOneArg(asyncio, k_iscoroutine.get(), coro.get()));
        if (!is_coro) return fail();
        if (is_coro.get() != Py_True) {
            PyErr_SetString(PyExc_TypeError, "A coroutine object is required");
            return fail();
        }
    }
    PyRef task = PyRef::steal(create_task(r.loop, coro.get()));
    if (!task) return fail();
    PyRef done = PyRef::steal(new_done_callback(send));
    PyRef added = done ? PyRef::steal(PyObject_CallMethodOneArg(
                             task.get(), k_add_done_callback.get(), done.get()))
                       : PyRef();
    if (!added) PyErr_Clear();
}

// The application's response headers, names lowercased, appended to `out` (moved there
// whole when `out` is empty); what is wrong with them when one is unusable.
std::string take_headers(std::vector<http::Header>& given, std::vector<http::Header>& out) {
    for (auto& [name, value] : given) {
        if (!http::is_valid_header_name(name)) return "invalid HTTP header name";
        if (!http::is_valid_header_value(value)) return "invalid HTTP header value";
        text::lowercase(name);
    }
    if (out.empty()) {
        out = std::move(given);
    } else {
        std::move(given.begin(), given.end(), std::back_inserter(out));
    }
    return {};
}

// What other Python servers answer themselves when the application gives no response,
// and the connection closes: 500 when the application failed (it raised, or returned
// without a response start or WebSocket accept), 403 when it closed a WebSocket before
// accepting it.
core::Response plain_refusal(std::uint16_t status) {
    if (status == 403) return core::native_response(http::HttpResponse::handshake_forbidden());
    http::HttpResponse r(status);
    r.header("content-type", "text/plain; charset=utf-8");
    r.body = http::Bytes::from_static(http::kConversionFailureBody);
    r.header("connection", "close");
    return core::native_response(std::move(r));
}

class PythonHandler final : public core::RequestHandler {
public:
    PythonHandler(PyObject* app, metrics::MetricsBuffer metrics, EventLoopHandle loops,
                  bool welcome, std::shared_ptr<const ScopeSettings> settings,
                  const core::WebSocketSettings& websocket, std::chrono::nanoseconds start_timeout)
        : app_(std::make_shared<SharedPyObject>(app)),
          metrics_(std::move(metrics)),
          loops_(std::move(loops)),
          welcome_(welcome),
          settings_(std::move(settings)),
          websocket_(websocket),
          start_timeout_(start_timeout) {}

    // The route's parameters stay native: no ASGI server puts its own in the scope, and
    // the application's router would merge them into its own.
    Task<core::Response> handle(core::Request& request, http::Method method, std::string_view path,
                                const router::Params& /*params*/,
                                const std::optional<core::tcp::endpoint>& remote,
                                const std::optional<core::tcp::endpoint>& local) override {
        const auto started = std::chrono::steady_clock::now();
        const core::RequestHead& head = request.head;
        // Compared as received: "/api/v1/%68ello" is the application's.
        const std::string_view raw_path = core::target_path(head.target);
        if (welcome_ && head.method == "GET" && raw_path == kWelcomePath) {
            push_span(head.method, path, 200, started);
            co_return core::native_response(http::HttpResponse(200).json(kWelcomeBody));
        }
        const bool websocket = head.wants_websocket();
        auto [start_tx, start_rx] = core::make_channel<AsgiStart>(1);
        auto [body_tx, body_rx] = core::make_channel<core::BodyPart>(
            core::limits::kResponseBodyQueueChunks, core::limits::kResponseBodyQueueBytes);

        std::string body;                             // the whole body, when it came with the head
        std::optional<core::BodySource> body_source;  // else fed as it arrives
        // As the connection framed it: a list of equal lengths ("5, 5") is one length.
        const auto length = request.body->content_length();
        if (!websocket && ((length && *length > 0) || head.header("transfer-encoding"))) {
            const auto rest = request.body->arrived();
            if (rest && *rest <= core::limits::kMaxInlineRequestBody) {
                // All here already: it goes with the head, and the loop is woken once.
                body.reserve(static_cast<std::size_t>(*rest));
                for (;;) {
                    core::BodyPiece piece = co_await request.body->read();
                    if (piece.error == core::ConnectionError::request_body_too_large) {
                        co_return core::native_response(http::HttpResponse::payload_too_large());
                    }
                    // The client's fault: the connection answers it with its own 400.
                    if (piece.error == core::ConnectionError::invalid_request_body) {
                        co_return core::native_response(http::HttpResponse(400));
                    }
                    if (piece.error) {
                        QUARN_LOG(
                            log::Level::Error, "_quarn_engine::handler",
                            fmt::format("Failed to read request body: {}", piece.error.message()));
                        co_return core::native_response(http::HttpResponse::internal_error());
                    }
                    body.append(piece.data);
                    if (piece.end) break;
                }
            } else {
                // A body that fails past the limit ends the wait for the response start.
                const auto executor = co_await core::asio::this_coro::executor;
                body_source = request.body->feed(executor, core::limits::kRequestBodyQueueChunks,
                                                 start_rx.waker());
            }
        }

        std::optional<core::Sender<core::WsEvent>> ws_in_tx;
        std::optional<core::Receiver<core::WsFrame>> ws_out_rx;
        hand_over(request, method, path, raw_path, remote, local, websocket, std::move(body),
                  std::move(body_source), std::move(start_tx), std::move(body_tx), body_rx,
                  ws_in_tx, ws_out_rx);

        // The application's response start; nullopt when none comes in time, or when the
        // body went past the limit first. The wait does not run out while the application
        // reads a fed body: an upload may take longer than the wait, and the answer comes
        // after it. Waited here, not in a coroutine of its own: one frame less per request.
        std::optional<AsgiStart> start;
        {
            auto deadline = std::chrono::steady_clock::now() + start_timeout_;
            std::optional<core::Deadlines::Registration> timeout;
            for (;;) {
                const auto state = start_rx.try_receive(start);
                if (state == core::ReceiveState::Value) break;
                if (state == core::ReceiveState::Ended || too_large(*request.body)) break;
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) {
                    if (!request.body->feed_started() || !request.body->feeding()) break;
                    deadline = now + start_timeout_;
                    timeout.reset();
                }
                // Registered only when the start is not there at once.
                if (!timeout) {
                    const auto executor = co_await core::asio::this_coro::executor;
                    timeout.emplace(
                        core::Deadlines::of(executor).add(executor, deadline, start_rx.waker()));
                }
                co_await start_rx.ready();
            }
        }
        if (websocket) {
            co_return handshake(request, std::move(start), std::move(*ws_in_tx),
                                std::move(*ws_out_rx), std::move(body_rx), path, started);
        }
        if (!start && too_large(*request.body)) {
            co_return core::native_response(http::HttpResponse::payload_too_large());
        }
        if (start && start->app_failed) co_return plain_refusal(500);  // logged already
        if (!start || start->init_failed) {
            if (start) {
                QUARN_LOG(
                    log::Level::Error, "_quarn_engine::handler",
                    fmt::format("Failed to initialize HTTP ASGI flow: {}", start->init_error));
            } else {
                QUARN_LOG(log::Level::Error, "_quarn_engine::handler",
                          "Timeout or error waiting for ASGI response start");
            }
            co_return core::native_response(http::HttpResponse::internal_error());
        }
        auto body_stream = std::make_unique<core::ChannelBody>(std::move(body_rx));
        // The body failed before its first byte (a file that would not open; the application
        // has its error): nothing has gone out, so the client gets a 500, not a bare head.
        if (body_stream->failed_at_start()) {
            push_span(head.method, path, 500, started);
            co_return plain_refusal(500);
        }
        push_span(head.method, path, start->status, started);

        core::Response response;
        response.head.status = start->status;
        std::string problem;
        if (start->status < 100 || start->status > 999)
            problem = fmt::format("invalid status code {}", start->status);
        if (problem.empty()) problem = take_headers(start->headers, response.head.headers);
        if (!problem.empty()) {
            QUARN_LOG(log::Level::Error, "_quarn_engine::handler",
                      fmt::format("Failed to build response: {}", problem));
            co_return core::native_response(http::HttpResponse::internal_error());
        }
        response.body = std::move(body_stream);
        co_return response;
    }

private:
    // Builds the loop's request record and gives it to the loop: run at once when this is
    // the loop's own thread, else queued for it. Not a coroutine, so the record stays out of
    // the handler's frame.
    void hand_over(core::Request& request, http::Method method, std::string_view path,
                   std::string_view raw_path, const std::optional<core::tcp::endpoint>& remote,
                   const std::optional<core::tcp::endpoint>& local, bool websocket,
                   std::string body, std::optional<core::BodySource> body_source,
                   StartSender start_tx, BodySender body_tx,
                   core::Receiver<core::BodyPart>& body_rx,
                   std::optional<core::Sender<core::WsEvent>>& ws_in_tx,
                   std::optional<core::Receiver<core::WsFrame>>& ws_out_rx) {
        const core::RequestHead& head = request.head;
        LoopRequest r;
        ScopeInput& scope = r.scope;
        scope.settings = settings_;
        scope.method_index = static_cast<std::uint32_t>(http::index(method));
        if (!http::method_from_name(head.method)) scope.method_name = head.method;
        scope.path = std::string(path);
        scope.raw_path = std::string(raw_path);
        if (auto q = head.target.find('?'); q != std::string::npos)
            scope.query = head.target.substr(q + 1);
        scope.version_kind = head.version == 20 ? 2 : 1;
        scope.pre_11 = !(head.version == 10 || head.version == 20);
        scope.secure = head.secure;
        scope.tls = head.tls;
        r.body = std::move(body);
        r.body_source = std::move(body_source);
        r.app = app_;
        const std::size_t which = loops_.pick();
        r.loop = loops_.loop(which);
        // A plain request's headers are read by nobody else once handed over: moved, not
        // copied. The handshake still reads a WebSocket request's.
        if (websocket) {
            scope.headers = head.headers;
        } else {
            scope.headers = std::move(request.head.headers);
        }
        scope.client = remote;
        scope.server = local;
        r.start_tx = std::move(start_tx);
        r.body_tx = std::move(body_tx);
        r.link = std::make_shared<RequestLink>();
        // When the body's receiving end goes (response written, client gone, or no response
        // at all), a receive() waiting for the disconnect is answered on the loop.
        r.inbox = loops_.inbox_ptr(which);
        scope.websocket = websocket;
        if (websocket) {
            using core::limits::kWebSocketQueueBytes, core::limits::kWebSocketQueueMessages;
            auto [in_tx, in_rx] =
                core::make_channel<core::WsEvent>(websocket_.max_queue, kWebSocketQueueBytes);
            auto [out_tx, out_rx] =
                core::make_channel<core::WsFrame>(kWebSocketQueueMessages, kWebSocketQueueBytes);
            in_tx.try_send(core::WsEvent{core::WsEvent::Connect, {}, 0});  // the first message
            r.ws_in = std::move(in_rx);
            r.ws_out = std::move(out_tx);
            ws_in_tx = std::move(in_tx);
            ws_out_rx = std::move(out_rx);
        }
        body_rx.set_close_hook([link = r.link, inbox = r.inbox]() mutable {
            if (link->response_gone()) inbox->push([link = std::move(link)] { link->finish(); });
        });
        if (LoopInbox::current() == &loops_.inbox(which)) {
            start_on_loop(r);  // served on the loop's own thread: the interpreter lock is held
        } else {
            loops_.inbox(which).push([r = std::move(r)]() mutable { start_on_loop(r); });
        }
    }

    core::Response handshake(core::Request& request, std::optional<AsgiStart> start,
                             core::Sender<core::WsEvent> events,
                             core::Receiver<core::WsFrame> frames,
                             core::Receiver<core::BodyPart> body, std::string_view path,
                             std::chrono::steady_clock::time_point started) {
        // Unanswered: the server's own 500, which leaves no access line.
        const auto unanswered = [] {
            core::Response r = plain_refusal(500);
            r.access_logged = false;
            return r;
        };
        if (start && start->app_failed) return unanswered();  // logged already
        if (start && start->init_failed) {
            QUARN_LOG(
                log::Level::Error, "_quarn_engine::handler",
                fmt::format("Failed to initialize WebSocket ASGI flow: {}", start->init_error));
            return unanswered();
        }
        if (start && start->denial) {
            push_span(request.head.method, path, start->status, started);
            return denial(std::move(*start), std::move(body));
        }
        if (!start || start->status != 101) {
            QUARN_LOG(log::Level::Error, "_quarn_engine::handler",
                      "WebSocket connection rejected or failed to accept");
            return start ? plain_refusal(start->status) : unanswered();
        }
        if (start->subprotocol)
            start->headers.insert(
                start->headers.begin(),
                http::Header{"sec-websocket-protocol", std::move(*start->subprotocol)});
        std::vector<http::Header> headers;
        if (std::string problem = take_headers(start->headers, headers); !problem.empty()) {
            QUARN_LOG(log::Level::Error, "_quarn_engine::handler",
                      fmt::format("Failed to build response: {}", problem));
            return plain_refusal(500);
        }
        core::Response response = core::accept_websocket(
            request, std::move(headers), std::move(events), std::move(frames), websocket_);
        push_span(request.head.method, path, 101, started);
        return response;
    }

    // The application's own answer to a handshake it refuses, sent as an HTTP response is.
    // The connection ends with it, as the client asked for a switch that did not happen.
    static core::Response denial(AsgiStart start, core::Receiver<core::BodyPart> body) {
        core::Response response;
        response.head.status = start.status;
        if (std::string problem = take_headers(start.headers, response.head.headers);
            !problem.empty()) {
            QUARN_LOG(log::Level::Error, "_quarn_engine::handler",
                      fmt::format("Failed to build response: {}", problem));
            return plain_refusal(500);
        }
        const bool says_connection =
            std::any_of(response.head.headers.begin(), response.head.headers.end(),
                        [](const http::Header& h) { return h.name == "connection"; });
        if (!says_connection) response.head.headers.push_back({"connection", "close"});
        response.body = std::make_unique<core::ChannelBody>(std::move(body));
        return response;
    }

    void push_span(std::string_view method, std::string_view path, std::uint16_t status,
                   std::chrono::steady_clock::time_point started) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        metrics_.push({std::string(method), std::string(path), status,
                       static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count())});
    }

    static bool too_large(const core::RequestBody& body) {
        return body.feed_error() == core::ConnectionError::request_body_too_large;
    }

    std::shared_ptr<SharedPyObject> app_;
    metrics::MetricsBuffer metrics_;
    EventLoopHandle loops_;
    bool welcome_;
    std::shared_ptr<const ScopeSettings> settings_;
    core::WebSocketSettings websocket_;
    std::chrono::nanoseconds start_timeout_;
};

}  // namespace

std::shared_ptr<core::RequestHandler> create_python_handler(
    PyObject* app, metrics::MetricsBuffer metrics, EventLoopHandle loops, bool welcome,
    ScopeSettings settings, const core::WebSocketSettings& websocket,
    std::chrono::nanoseconds start_timeout) {
    return std::make_shared<PythonHandler>(
        app, std::move(metrics), std::move(loops), welcome,
        std::make_shared<const ScopeSettings>(std::move(settings)), websocket, start_timeout);
}

}  // namespace quarn::py
