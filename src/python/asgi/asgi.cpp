#include "python/asgi/asgi.hpp"

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "log/logging.hpp"
#include "python/asgi/bridge.hpp"
#include "python/binding/logging.hpp"

namespace quarn::py {
namespace {

Interned k_type("type");
Interned k_body("body");
Interned k_more_body("more_body");
Interned k_status("status");
Interned k_headers("headers");
Interned k_http_request("http.request");

PyObject* ws_message(const core::WsEvent& ev, bool session = true) noexcept;
PyObject* disconnect_message() noexcept;

// Messages from a native channel waiting for the application's receive() calls. Loop thread
// only (interpreter lock held); the channel's data hook just queues a delivery for that
// thread. `Source` holds the channel (`rx`) and turns what it carries into messages:
// next_message() gives one, or null without an error when none is there yet.
template <class Source>
struct Incoming : std::enable_shared_from_this<Incoming<Source>> {
    Source source;
    std::shared_ptr<LoopInbox> inbox;
    core::Fifo<PyObject*> waiting;  // futures, owned, oldest first

    ~Incoming() {
        if (waiting.empty()) return;
        GilAcquire gil;
        for (PyObject* f : waiting)
            Py_DECREF(f);
    }

    // A done awaitable with the next message, or a pending future (new reference).
    PyObject* receive() {
        if (waiting.empty()) {
            PyRef message = PyRef::steal(source.next_message());
            if (message) return ready_awaitable(message.get());
            if (PyErr_Occurred()) return nullptr;
        }
        PyRef future = PyRef::steal(new_loop_future());
        if (!future) return nullptr;
        waiting.push_back(Py_NewRef(future.get()));
        arm();
        return future.release();
    }

    void arm() {
        auto hook = [weak = this->weak_from_this()] {
            if (auto self = weak.lock()) {
                auto target = self->inbox;
                target->push([self = std::move(self)] { self->deliver(); });
            }
        };
        if (!source.rx.notify_when_ready(std::move(hook))) deliver();
    }

    void deliver() {
        static Interned k_done("done");
        static Interned k_set_result("set_result");
        while (!waiting.empty()) {
            PyObject* future = waiting.front();
            PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(future, k_done.get()));
            if (!done || done.get() == Py_True) {  // cancelled: it takes no message
                PyErr_Clear();
                waiting.pop_front();
                Py_DECREF(future);
                continue;
            }
            PyRef message = PyRef::steal(source.next_message());
            if (!message) {
                if (PyErr_Occurred()) PyErr_Clear();
                arm();
                return;
            }
            waiting.pop_front();
            Py_XDECREF(PyObject_CallMethodOneArg(future, k_set_result.get(), message.get()));
            PyErr_Clear();
            Py_DECREF(future);
        }
    }
};

// A WebSocket session's events.
struct WsEvents {
    core::Receiver<core::WsEvent> rx;
    bool disconnected = false;  // the application has been told the session is over

    PyObject* next_message() {
        std::optional<core::WsEvent> ev;
        switch (rx.try_receive(ev)) {
            case core::ReceiveState::Value:
                if (ev->kind == core::WsEvent::Disconnect) disconnected = true;
                return ws_message(*ev);
            case core::ReceiveState::Ended:
                // No session, or none any more: nothing for a close reason to come from.
                disconnected = true;
                return ws_message(
                    core::WsEvent{core::WsEvent::Disconnect, {}, core::kAbnormalClosure}, false);
            case core::ReceiveState::Empty:
                break;
        }
        return nullptr;
    }
};

using WsIncoming = Incoming<WsEvents>;

PyObject* request_message(std::string_view body, bool more_body) noexcept {
    PyRef message = PyRef::steal(PyDict_New());
    PyRef bytes =
        PyRef::steal(PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
    if (!message || !bytes ||
        PyDict_SetItem(message.get(), k_type.get(), k_http_request.get()) != 0 ||
        PyDict_SetItem(message.get(), k_body.get(), bytes.get()) != 0 ||
        PyDict_SetItem(message.get(), k_more_body.get(), more_body ? Py_True : Py_False) != 0) {
        return nullptr;
    }
    return message.release();
}

// A request body fed as it arrives. What has arrived goes out as one message; the last
// says more_body False. A body that stops short (client gone, too large, response over)
// ends with "http.disconnect".
struct BodyEvents {
    core::Receiver<core::BodyChunk> rx;
    std::function<void()> start;  // asks the connection to read; cleared once called
    bool complete = false;        // the last chunk went out
    bool gone = false;            // the body stopped short

    PyObject* next_message() {
        if (gone || complete) return disconnect_message();
        std::string data;
        bool any = false, end = false;
        for (;;) {
            std::optional<core::BodyChunk> chunk;
            const core::ReceiveState state = rx.try_receive(chunk);
            if (state == core::ReceiveState::Empty) break;
            if (state == core::ReceiveState::Ended || chunk->failed) {
                gone = true;
                break;
            }
            any = true;
            if (data.empty()) {
                data = std::move(chunk->data);
            } else {
                data += chunk->data;
            }
            if (chunk->end) {
                end = true;
                break;
            }
        }
        // What arrived before a failure still goes out; the disconnect follows.
        if (!any) return gone ? disconnect_message() : nullptr;
        complete = end;
        return request_message(data, !end);
    }
};

using BodyIncoming = Incoming<BodyEvents>;

struct ReceiveState {
    std::string body;
    std::atomic<bool> consumed{false};
    std::shared_ptr<RequestLink> link;
    std::shared_ptr<BodyIncoming> stream;  // a body fed as it arrives instead of `body`
    std::shared_ptr<WsIncoming> ws;        // WebSocket mode
};

void fail(PyObject* future, const char* text) noexcept {
    static Interned k_done("done");
    static Interned k_set_exception("set_exception");
    PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(future, k_done.get()));
    PyRef error = PyRef::steal(
        PyObject_CallOneArg(PyExc_ConnectionError, PyRef::steal(PyUnicode_FromString(text)).get()));
    if (done && done.get() == Py_False && error) {
        Py_XDECREF(PyObject_CallMethodOneArg(future, k_set_exception.get(), error.get()));
    }
    PyErr_Clear();
}

PyObject* resolve(PyObject* future) noexcept {
    static Interned k_done("done");
    static Interned k_set_result("set_result");
    PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(future, k_done.get()));
    if (done && done.get() == Py_False) {
        Py_XDECREF(PyObject_CallMethodOneArg(future, k_set_result.get(), Py_None));
    }
    PyErr_Clear();
    return nullptr;
}

constexpr const char* kWebSocketGone = "WebSocket connection is closed: the client has gone";

// Values (body chunks, WebSocket frames) on their way to the connection. Used on the loop
// thread with the interpreter lock held; the channel's space hook only queues a flush for
// that thread. A full channel never blocks the loop: the send's future completes once its
// value is taken.
template <class T>
struct Pipe : std::enable_shared_from_this<Pipe<T>> {
    core::Sender<T> tx;
    std::shared_ptr<LoopInbox> inbox;
    core::Fifo<std::pair<T, PyObject*>> pending;  // in order; futures owned
    bool end_requested = false;
    bool abort_requested = false;
    // Whether a value the connection can no longer take fails its send (else it is dropped
    // quietly, as a body's rest is once the client has gone).
    bool (*fails_when_gone)(const T&) = nullptr;

    ~Pipe() {
        // Values that never went out, or a body already cut short: the connection must not
        // end what it has as if it were whole.
        if (tx && (abort_requested || !pending.empty())) tx.abort();
        if (pending.empty()) return;
        GilAcquire gil;
        for (auto& p : pending)
            Py_DECREF(p.second);
    }

    std::move_only_function<void()> on_space() {
        return [weak = this->weak_from_this()] {
            if (auto self = weak.lock()) {
                auto target = self->inbox;
                target->push([self = std::move(self)] { self->flush(); });
            }
        };
    }

    // A future for this value's acceptance (new reference); with `gone`, null without an
    // error when the connection can no longer take it.
    PyObject* send(T value, bool* gone = nullptr) {
        if (pending.empty()) {
            const auto status = tx ? tx.try_send(value, on_space()) : core::SendStatus::Closed;
            if (status == core::SendStatus::Closed && gone != nullptr) {
                *gone = true;
                return nullptr;
            }
            if (status != core::SendStatus::Full) return get_completed_future();
        }
        PyObject* future = new_loop_future();
        if (future == nullptr) return nullptr;
        pending.emplace_back(std::move(value), Py_NewRef(future));
        return future;
    }

    void flush() {
        while (!pending.empty()) {
            const auto status =
                tx ? tx.try_send(pending.front().first, on_space()) : core::SendStatus::Closed;
            if (status == core::SendStatus::Full) return;  // armed again
            auto& [value, future] = pending.front();
            if (status == core::SendStatus::Closed && fails_when_gone && fails_when_gone(value)) {
                fail(future, kWebSocketGone);
            } else {
                resolve(future);
            }
            Py_DECREF(future);
            pending.pop_front();
        }
        if (end_requested) close();
    }

    // The body ends once what is pending has gone out.
    void end() {
        end_requested = true;
        if (pending.empty()) close();
    }

    // The body stops short, so the client cannot take it for whole; a finished one stays.
    void abort() {
        if (end_requested) return;
        abort_requested = true;
        end();
    }

    void close() {
        if (abort_requested) {
            tx.abort();
        } else {
            tx.reset();
        }
    }
};

// Where a WebSocket session is in the application's protocol: which messages it may send.
// Refused: the handshake was answered with an HTTP response instead of an accept (a close
// before the accept, or the application's own denial response, body still to come).
enum class WsPhase { Connecting, Open, Closed, Refused };

struct SendState {
    StartSender start_tx;
    std::shared_ptr<Pipe<core::WsFrame>> ws_out;  // WebSocket sessions only
    std::shared_ptr<WsIncoming> ws_in;            // WebSocket sessions only
    WsPhase ws_phase = WsPhase::Connecting;
    std::shared_ptr<Pipe<core::BodyPart>> body = std::make_shared<Pipe<core::BodyPart>>();
    std::shared_ptr<RequestLink> link;

    // Hands the response start over; only the first counts.
    void start(AsgiStart head) {
        if (!start_tx) return;
        start_tx.try_send(std::move(head));
        start_tx.reset();
    }

    // The application is done: no start can come any more, and the body ends, cut short
    // when the application left it unfinished. `failed`: it raised.
    void finish(bool failed) {
        const bool started = !start_tx;
        // No start can come: an HTTP request gets its 500 at once, and so does a WebSocket
        // handshake whose application raised.
        if (start_tx && (failed || link)) {
            if (!failed) {
                QUARN_LOG(log::Level::Error, "_quarn_engine::asgi",
                          "ASGI callable returned without starting response.");
            }
            AsgiStart failure;
            failure.app_failed = true;
            start_tx.try_send(std::move(failure));
        }
        start_tx.reset();
        if (ws_out) {
            if (failed) {
                ws_out->abort();  // the session ends without a close frame
            } else {
                ws_out->end();
            }
        }
        if (started && !failed && link && !body->end_requested && !link->gone()) {
            QUARN_LOG(log::Level::Error, "_quarn_engine::asgi",
                      "ASGI callable returned without completing response.");
        }
        body->abort();
        if (link) link->finish();
    }
};

// `session`: the event comes from a session, whose disconnect carries the close reason.
PyObject* ws_message(const core::WsEvent& ev, bool session) noexcept {
    static Interned k_websocket_connect("websocket.connect");
    static Interned k_websocket_receive("websocket.receive");
    static Interned k_websocket_disconnect("websocket.disconnect");
    static Interned k_text("text");
    static Interned k_bytes("bytes");
    static Interned k_code("code");
    static Interned k_reason("reason");
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    auto set = [&](Interned& key, PyObject* value) {
        return value && PyDict_SetItem(d.get(), key.get(), value) == 0;
    };
    switch (ev.kind) {
        case core::WsEvent::Connect:
            if (!set(k_type, k_websocket_connect.get())) return nullptr;
            break;
        case core::WsEvent::Text: {
            PyRef text = PyRef::steal(from_utf8(ev.data));
            if (!set(k_type, k_websocket_receive.get()) || !set(k_text, text.get()) ||
                !set(k_bytes, Py_None))
                return nullptr;
            break;
        }
        case core::WsEvent::Binary: {
            PyRef bytes = PyRef::steal(
                PyBytes_FromStringAndSize(ev.data.data(), static_cast<Py_ssize_t>(ev.data.size())));
            if (!set(k_type, k_websocket_receive.get()) || !set(k_text, Py_None) ||
                !set(k_bytes, bytes.get()))
                return nullptr;
            break;
        }
        case core::WsEvent::Disconnect: {
            PyRef code = PyRef::steal(PyLong_FromLong(ev.code));
            if (!set(k_type, k_websocket_disconnect.get()) || !set(k_code, code.get()))
                return nullptr;
            if (session && !set(k_reason, PyRef::steal(from_utf8(ev.data)).get())) return nullptr;
            break;
        }
    }
    return d.release();
}

PyObject* disconnect_message() noexcept {
    static Interned k_http_disconnect("http.disconnect");
    PyRef d = PyRef::steal(PyDict_New());
    if (!d || PyDict_SetItem(d.get(), k_type.get(), k_http_disconnect.get()) != 0) return nullptr;
    return d.release();
}

// An awaitable that is done with `message` (a new reference, stolen). Each receive() gets a
// dict of its own: an application may change the one it was given.
PyObject* ready_message(PyObject* message) noexcept {
    PyRef m = PyRef::steal(message);
    return m ? ready_awaitable(m.get()) : nullptr;
}

PyTypeObject* g_receive_type = nullptr;
PyTypeObject* g_send_type = nullptr;

PyObject* receive_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    if ((args && PyTuple_GET_SIZE(args) != 0) || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "receive() takes no arguments");
        return nullptr;
    }
    auto& state = unbox<ReceiveState>(self);
    if (state.ws) return guarded([&] { return state.ws->receive(); });
    if (state.stream && !state.consumed.load()) {
        BodyEvents& events = state.stream->source;
        // Once the response is complete (or the body stopped short) nothing more comes.
        if (events.gone || (state.link && state.link->finished()))
            return ready_message(disconnect_message());
        if (!events.complete) {
            if (events.start) std::exchange(events.start, nullptr)();
            return guarded([&] { return state.stream->receive(); });
        }
        state.consumed.store(true);
    }
    if (state.consumed.exchange(true)) {
        // Waits while the response is still going out; at once when it is over.
        if (state.link && !state.link->finished()) return state.link->disconnect_future();
        return ready_message(disconnect_message());
    }
    if (state.body.empty()) return ready_message(request_message({}, false));

    PyRef message = PyRef::steal(request_message(state.body, false));
    if (!message) return nullptr;
    std::string().swap(state.body);  // never read again
    return ready_awaitable(message.get());
}

// The message's "headers" (a list of two-bytes tuples, possibly absent) into `start`.
bool read_headers(PyObject* message, AsgiStart& start) {
    PyObject* headers = PyDict_GetItemWithError(message, k_headers.get());
    if (headers == nullptr && PyErr_Occurred()) return false;
    if (headers != nullptr) {
        if (!PyList_Check(headers)) {
            raise_conversion_error("headers", headers, "PyList");
            return false;
        }
        const Py_ssize_t n = PyList_GET_SIZE(headers);
        start.headers.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(headers, i);
            if (!PyTuple_Check(item)) {
                raise_conversion_error("headers", item, "PyTuple");
                return false;
            }
            PyObject* name = PyTuple_GetItem(item, 0);
            if (name == nullptr) return false;
            PyObject* value = PyTuple_GetItem(item, 1);
            if (value == nullptr) return false;
            if (!PyBytes_Check(name)) {
                raise_conversion_error("headers", name, "PyBytes");
                return false;
            }
            if (!PyBytes_Check(value)) {
                raise_conversion_error("headers", value, "PyBytes");
                return false;
            }
            start.headers.push_back(
                {std::string(PyBytes_AS_STRING(name),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(name))),
                 std::string(PyBytes_AS_STRING(value),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(value)))});
        }
    }
    return true;
}

// A response start message's status and headers into `start`.
bool read_start(PyObject* message, AsgiStart& start) {
    PyObject* status_obj = PyDict_GetItemWithError(message, k_status.get());
    if (status_obj == nullptr) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "Missing 'status' in response.start");
        return false;
    }
    return to_int(status_obj, "status", start.status) && read_headers(message, start);
}

bool send_start(SendState& state, PyObject* message) {
    AsgiStart start;
    if (!read_start(message, start)) return false;
    state.start(std::move(start));
    return true;
}

// The send's future (new reference), done once the session has taken the frame. Malformed
// messages are skipped silently, as the session's writer would skip them. Null with the
// error set when the frame cannot go: the client is gone (a close then just has nothing
// left to do) or the close reason does not fit a close frame.
PyObject* send_ws_frame(SendState& state, PyObject* message, bool close) {
    static Interned k_text("text");
    static Interned k_bytes("bytes");
    static Interned k_code("code");
    static Interned k_reason("reason");
    core::WsFrame frame;
    if (close) {
        frame.kind = core::WsFrame::Close;
        PyObject* code = PyDict_GetItemWithError(message, k_code.get());
        if (code == nullptr || !to_int(code, "code", frame.code)) frame.code = 1000;
        PyErr_Clear();
        PyObject* reason = PyDict_GetItemWithError(message, k_reason.get());
        std::string_view view;
        if (reason != nullptr && PyUnicode_Check(reason) && to_str(reason, "reason", view)) {
            if (view.size() > core::kMaxCloseReason) {
                PyErr_Format(PyExc_ValueError,
                             "WebSocket close reason is %zu bytes long; a close frame carries "
                             "at most %zu",
                             view.size(), core::kMaxCloseReason);
                return nullptr;
            }
            frame.data = std::string(view);
        }
    } else {
        PyObject* text = PyDict_GetItemWithError(message, k_text.get());
        PyObject* bytes = PyDict_GetItemWithError(message, k_bytes.get());
        std::string_view view;
        if (text != nullptr && text != Py_None && PyUnicode_Check(text) &&
            to_str(text, "text", view)) {
            frame.kind = core::WsFrame::Text;
            frame.data = std::string(view);
        } else if (bytes != nullptr && bytes != Py_None) {
            PyRef data = PyRef::steal(PyBytes_FromObject(bytes));
            if (!data) {
                PyErr_Clear();
                return get_completed_future();
            }
            frame.kind = core::WsFrame::Binary;
            frame.data.assign(PyBytes_AS_STRING(data.get()),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(data.get())));
        } else {
            PyErr_Clear();
            return get_completed_future();
        }
    }
    PyErr_Clear();
    // Once the application has seen the disconnect nothing more goes out, even while the
    // session is still winding down.
    bool gone = !state.ws_out || (state.ws_in && state.ws_in->source.disconnected);
    PyObject* accepted = gone ? nullptr : state.ws_out->send(std::move(frame), &gone);
    if (!gone) return accepted;
    if (close) return get_completed_future();
    PyErr_SetString(PyExc_ConnectionError, kWebSocketGone);
    return nullptr;
}

PyObject* send_body(SendState& state, PyObject* message);

// What the application may send depends on where the session is, as with other servers:
// accept, close or a denial response first, then data or close (or the denial's body),
// then nothing.
PyObject* send_ws(SendState& state, std::string_view type, PyObject* message) {
    static Interned k_subprotocol("subprotocol");
    const bool close = type == "websocket.close";
    switch (state.ws_phase) {
        case WsPhase::Connecting: {
            AsgiStart start;
            if (type == "websocket.http.response.start") {
                if (!read_start(message, start)) return nullptr;
                // Never a 1xx: that would read as an interim answer, or as the switch itself.
                if (start.status < 200 || start.status > 599) {
                    return raise(
                        PyExc_RuntimeError,
                        fmt::format("Invalid HTTP status code '{}' in response.", start.status));
                }
                start.denial = true;
                state.ws_phase = WsPhase::Refused;
                state.start(std::move(start));
                break;
            }
            if (type != "websocket.accept" && !close) {
                return raise(PyExc_RuntimeError,
                             fmt::format("Expected ASGI message 'websocket.accept', "
                                         "'websocket.close', or 'websocket.http.response.start' "
                                         "but got '{}'.",
                                         type));
            }
            start.status = close ? 403 : 101;
            if (!close) {
                PyObject* subprotocol = PyDict_GetItemWithError(message, k_subprotocol.get());
                if (subprotocol == nullptr && PyErr_Occurred()) return nullptr;
                if (subprotocol != nullptr && subprotocol != Py_None) {
                    std::string_view name;
                    if (!to_str(subprotocol, "subprotocol", name)) return nullptr;
                    start.subprotocol.emplace(name);
                }
                if (!read_headers(message, start)) return nullptr;
            }
            state.ws_phase = close ? WsPhase::Refused : WsPhase::Open;
            if (close) state.body->end();  // the 403 has no body of the application's
            state.start(std::move(start));
            break;
        }
        case WsPhase::Open:
            if (type != "websocket.send" && !close) {
                return raise(PyExc_RuntimeError,
                             fmt::format("Expected ASGI message 'websocket.send' or "
                                         "'websocket.close', but got '{}'.",
                                         type));
            }
            {
                PyObject* accepted = send_ws_frame(state, message, close);
                if (accepted != nullptr && close) state.ws_phase = WsPhase::Closed;
                return accepted;
            }
        case WsPhase::Closed:
            return raise(PyExc_RuntimeError,
                         fmt::format("Unexpected ASGI message '{}', after sending "
                                     "'websocket.close' or response already completed.",
                                     type));
        case WsPhase::Refused:
            // Body after the end changes nothing, as elsewhere.
            if (type != "websocket.http.response.body") {
                return raise(PyExc_RuntimeError,
                             fmt::format("Expected ASGI message 'websocket.http.response.body' "
                                         "but got '{}'.",
                                         type));
            }
            return send_body(state, message);
    }
    return get_completed_future();
}

// The future the send call returns (new reference); null with the error set.
PyObject* send_body(SendState& state, PyObject* message) {
    PyObject* body = PyDict_GetItemWithError(message, k_body.get());
    if (body == nullptr && PyErr_Occurred()) return nullptr;
    if (body != nullptr && !PyBytes_Check(body))
        return raise_conversion_error("body", body, "PyBytes");
    PyObject* more = PyDict_GetItemWithError(message, k_more_body.get());
    if (more == nullptr && PyErr_Occurred()) return nullptr;
    const bool more_body = more == Py_True;

    PyRef accepted;
    if (body != nullptr && PyBytes_GET_SIZE(body) > 0) {
        accepted = PyRef::steal(state.body->send(core::BodyPart{http::Bytes::copy_of(
            {PyBytes_AS_STRING(body), static_cast<std::size_t>(PyBytes_GET_SIZE(body))})}));
        if (!accepted) return nullptr;
    }
    if (!more_body) {
        state.body->end();
        if (state.link) state.link->finish();
    }
    return accepted ? accepted.release() : get_completed_future();
}

// The last part of the body: the body ends with it, and receive() learns the response is
// complete. The future of its acceptance (new reference); null with the error set.
PyObject* send_last(SendState& state, core::BodyPart part) {
    PyRef accepted = PyRef::steal(state.body->send(std::move(part)));
    if (!accepted) return nullptr;
    state.body->end();
    if (state.link) state.link->finish();
    return accepted.release();
}

// http.response.pathsend: the file at `path` is the rest of the body, sent by the
// connection from the file itself. It is opened here, so that a path that cannot be opened
// fails this send (with the OSError open() would raise); the response then fails too: a
// 500 while its head has not gone out, else it is cut short.
PyObject* send_path(SendState& state, PyObject* message) {
    static Interned k_path("path");
    // Nothing more goes out once the body has ended, as with http.response.body.
    if (state.body->end_requested) return get_completed_future();
    auto failed = [&state]() -> PyObject* {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        Py_XDECREF(send_last(state, core::BodyPart{.failed = true}));
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return nullptr;
    };
    PyObject* path = PyDict_GetItemWithError(message, k_path.get());
    if (path == nullptr) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "Missing 'path' in http.response.pathsend");
        return failed();
    }
    if (!PyUnicode_Check(path)) {
        raise_conversion_error("path", path, "PyString");
        return failed();
    }
    PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(path));
    if (!encoded) return failed();
    const std::string_view name(PyBytes_AS_STRING(encoded.get()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    if (name.find('\0') != std::string_view::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return failed();
    }
    // A relative path is the process's, as the application's own open() would take it:
    // Starlette's FileResponse passes on whatever path it was given.
    auto file = core::BodyFile::open(name.data());
    if (!file) {
        errno = file.error();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        return failed();
    }
    return send_last(state, core::BodyPart{.file = std::move(*file)});
}

PyObject* send_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static constexpr const char* names[] = {"message"};
    static constexpr Signature sig{"send", names, 1, 1};
    PyObject* a[1];
    if (!parse_args(sig, args, kwargs, a)) return nullptr;
    PyObject* message = a[0];
    if (!PyDict_Check(message)) return raise_conversion_error("message", message, "PyDict");
    PyObject* type_obj = PyDict_GetItemWithError(message, k_type.get());
    if (type_obj == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "Missing 'type' in ASGI message");
        return nullptr;
    }
    std::string_view type;
    if (!to_str(type_obj, "type", type)) return nullptr;
    auto& state = unbox<SendState>(self);
    return guarded([&]() -> PyObject* {
        if (state.ws_in) return send_ws(state, type, message);
        if (type == "http.response.start") {
            if (!send_start(state, message)) return nullptr;
        } else if (type == "http.response.body") {
            return send_body(state, message);
        } else if (type == "http.response.pathsend") {
            return send_path(state, message);
        }
        return get_completed_future();
    });
}

PyTypeObject* receive_type() noexcept {
    return create_type(g_receive_type, {.name = "AsgiReceive",
                                        .doc = nullptr,
                                        .basicsize = sizeof(Box<ReceiveState>),
                                        .tp_new = nullptr,
                                        .dealloc = &box_dealloc<ReceiveState>,
                                        .call = &receive_call});
}

PyTypeObject* send_type() noexcept {
    return create_type(g_send_type, {.name = "AsgiSend",
                                     .doc = nullptr,
                                     .basicsize = sizeof(Box<SendState>),
                                     .tp_new = nullptr,
                                     .dealloc = &box_dealloc<SendState>,
                                     .call = &send_call});
}

}  // namespace

RequestLink::~RequestLink() {
    if (waiters_.empty()) return;
    GilAcquire gil;
    for (PyObject* f : waiters_)
        Py_DECREF(f);
}

PyObject* RequestLink::disconnect_future() noexcept {
    if (finished_) return ready_message(disconnect_message());
    PyObject* future = new_loop_future();
    if (future == nullptr) return nullptr;
    try {
        waiters_.push_back(Py_NewRef(future));
    } catch (...) {
        Py_DECREF(future);
        Py_DECREF(future);
        return raise_from_current_exception();
    }
    waiting_.store(true, std::memory_order_seq_cst);
    if (gone_.load(std::memory_order_seq_cst)) finish();
    return future;
}

void RequestLink::finish() noexcept {
    if (finished_) return;
    finished_ = true;
    static Interned k_done("done");
    static Interned k_set_result("set_result");
    std::vector<PyObject*> waiters;
    waiters.swap(waiters_);
    for (PyObject* f : waiters) {
        PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(f, k_done.get()));
        if (done && done.get() == Py_False) {
            PyRef message = PyRef::steal(disconnect_message());
            if (message)
                Py_XDECREF(PyObject_CallMethodOneArg(f, k_set_result.get(), message.get()));
        }
        PyErr_Clear();
        Py_DECREF(f);
    }
}

namespace {

// What the finished task raised (new reference; a cancelled task's CancelledError), or null.
PyObject* task_failure(PyObject* task) noexcept {
    static Interned k_exception("exception");
    PyObject* exc = PyObject_CallMethodNoArgs(task, k_exception.get());
    if (exc == nullptr) {
        PyObject* type = nullptr;
        PyObject* tb = nullptr;
        PyErr_Fetch(&type, &exc, &tb);
        PyErr_NormalizeException(&type, &exc, &tb);
        if (exc != nullptr && tb != nullptr) PyException_SetTraceback(exc, tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
    }
    if (exc == Py_None) Py_CLEAR(exc);
    return exc;
}

PyObject* task_done(PyObject* send, PyObject* task) noexcept {
    // Retrieved here, so asyncio never reports it as unretrieved; logged as the server's
    // own error line with the other log lines.
    PyRef failure = PyRef::steal(task_failure(task));
    static log::Callsite site("_quarn_engine::asgi");
    if (failure && site.enabled(log::Level::Error)) {
        log_exception(log::Level::Error, site.target(), "Exception in ASGI application",
                      failure.get());
    }
    PyErr_Clear();
    return guarded([&]() -> PyObject* {
        unbox<SendState>(send).finish(failure.get() != nullptr);
        Py_RETURN_NONE;
    });
}

PyMethodDef kTaskDoneDef = {"_quarn_task_done", &task_done, METH_O, nullptr};

}  // namespace

PyObject* new_done_callback(PyObject* send) noexcept {
    return PyCFunction_New(&kTaskDoneDef, send);
}

bool create_asgi_callables(std::string body, std::optional<core::BodySource> stream,
                           StartSender start_tx, BodySender body_tx,
                           std::shared_ptr<RequestLink> link, std::shared_ptr<LoopInbox> inbox,
                           PyObject** receive, PyObject** send) noexcept {
    PyTypeObject* rt = receive_type();
    PyTypeObject* st = rt ? send_type() : nullptr;
    if (st == nullptr) return false;
    PyRef r = PyRef::steal(box_new<ReceiveState>(rt));
    if (!r) return false;
    unbox<ReceiveState>(r.get()).body = std::move(body);
    unbox<ReceiveState>(r.get()).link = link;
    if (stream) {
        try {
            auto incoming = std::make_shared<BodyIncoming>();
            incoming->source.rx = std::move(stream->chunks);
            incoming->source.start = std::move(stream->start);
            incoming->inbox = inbox;
            unbox<ReceiveState>(r.get()).stream = std::move(incoming);
        } catch (...) {
            raise_from_current_exception();
            return false;
        }
    }
    PyRef s = PyRef::steal(box_new<SendState>(st));
    if (!s) return false;
    auto& state = unbox<SendState>(s.get());
    state.start_tx = std::move(start_tx);
    state.body->tx = std::move(body_tx);
    state.body->inbox = std::move(inbox);
    state.link = std::move(link);
    *receive = r.release();
    *send = s.release();
    return true;
}

}  // namespace quarn::py

namespace quarn::py {

bool create_websocket_callables(StartSender start_tx, BodySender body_tx,
                                core::Receiver<core::WsEvent> incoming,
                                core::Sender<core::WsFrame> outgoing,
                                std::shared_ptr<LoopInbox> inbox, PyObject** receive,
                                PyObject** send) noexcept {
    PyObject* r = nullptr;
    PyObject* s = nullptr;
    if (!create_asgi_callables({}, std::nullopt, std::move(start_tx), std::move(body_tx), nullptr,
                               inbox, &r, &s))
        return false;
    PyRef rr = PyRef::steal(r), sr = PyRef::steal(s);
    try {
        auto out = std::make_shared<Pipe<core::WsFrame>>();
        out->tx = std::move(outgoing);
        out->inbox = inbox;
        auto ws = std::make_shared<WsIncoming>();
        ws->source.rx = std::move(incoming);
        ws->inbox = std::move(inbox);
        unbox<SendState>(s).ws_in = ws;
        unbox<ReceiveState>(r).ws = std::move(ws);
        out->fails_when_gone = [](const core::WsFrame& f) {
            return f.kind != core::WsFrame::Close;
        };
        unbox<SendState>(s).ws_out = std::move(out);
    } catch (...) {
        raise_from_current_exception();
        return false;
    }
    *receive = rr.release();
    *send = sr.release();
    return true;
}

}  // namespace quarn::py
