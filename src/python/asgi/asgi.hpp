#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel_body.hpp"
#include "core/handler.hpp"
#include "core/runtime/channel.hpp"
#include "core/websocket/websocket.hpp"
#include "http/bytes.hpp"
#include "python/asgi/bridge.hpp"
#include "python/binding/toolkit.hpp"

namespace quarn::py {

// The response head the application sends, or why there will be none.
struct AsgiStart {
    std::vector<http::Header> headers;  // as given, unchecked
    std::uint16_t status = 0;
    // A WebSocket accept (101) may name the subprotocol it chose; a close before the
    // accept is a 403.
    std::optional<std::string> subprotocol;
    // A WebSocket handshake refused with the application's own response: this head, and
    // a body through the same channel as an HTTP response's.
    bool denial = false;
    // Set instead when the application could not be started at all.
    std::string init_error;
    bool init_failed = false;
    // Set instead when the application failed before starting its response (it raised,
    // or an HTTP application returned); the failure has been logged where it happened.
    bool app_failed = false;
};

using StartSender = core::Sender<AsgiStart>;
using BodySender = core::Sender<core::BodyPart>;

// Ties a request's receive to the fate of its response: once the response is complete,
// the application has finished or the client is gone, receive() says "http.disconnect".
// Until then a receive() after the body waits. Touched on the loop thread only, with the
// interpreter lock held.
class RequestLink {
public:
    ~RequestLink();
    // A future for the next disconnect (new reference), already done when it happened.
    PyObject* disconnect_future() noexcept;
    void finish() noexcept;
    bool finished() const noexcept { return finished_; }

    // Any thread: the response's receiving end is gone. Returns whether a receive() waits
    // and so needs finish() on the loop; most requests have none and cost no wake-up.
    bool response_gone() noexcept {
        gone_.store(true, std::memory_order_seq_cst);
        return waiting_.load(std::memory_order_seq_cst);
    }
    // Whether the response's receiving end has gone (written out, or the client left).
    bool gone() const noexcept { return gone_.load(std::memory_order_seq_cst); }

private:
    std::vector<PyObject*> waiters_;
    bool finished_ = false;
    // Paired with seq_cst so that of a new waiter and a vanishing response at least one
    // sees the other.
    std::atomic<bool> waiting_{false};
    std::atomic<bool> gone_{false};
};

// The receive/send pair of one HTTP request (new references in `out`); false with the
// Python error set. The body is either whole in `body` or fed from `stream` as it arrives.
// The channel ends are consumed either way.
bool create_asgi_callables(std::string body, std::optional<core::BodySource> stream,
                           StartSender start_tx, BodySender body_tx,
                           std::shared_ptr<RequestLink> link, std::shared_ptr<LoopInbox> inbox,
                           PyObject** receive, PyObject** send) noexcept;

// The receive/send pair of one WebSocket session: receive() yields the session's events
// (and "websocket.disconnect" with 1006 once they have ended, never hanging), send() turns
// the application's messages into frames for the session, or, before an accept, into a
// denial response whose body goes to `body_tx`.
bool create_websocket_callables(StartSender start_tx, BodySender body_tx,
                                core::Receiver<core::WsEvent> incoming,
                                core::Sender<core::WsFrame> outgoing,
                                std::shared_ptr<LoopInbox> inbox, PyObject** receive,
                                PyObject** send) noexcept;

// A callable for task.add_done_callback: the application has finished, so its response
// start and body end now, whatever still references `send`. An exception it raised is
// logged with its traceback; a body it did not finish is aborted, and a response it did
// not start becomes a 500.
PyObject* new_done_callback(PyObject* send) noexcept;

}  // namespace quarn::py
