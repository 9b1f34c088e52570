#pragma once

// One connection of the server's own connection code, driven on the calling thread: a Unix
// socket pair whose server end is the tcp::socket that code takes (reads and writes behave
// the same) and whose client end is written piece by piece, while the server's io_context
// runs on the same thread. The fuzz targets and the in-process protocol tests use it.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/transport.hpp"
#include "core/runtime/asio.hpp"
#include "support/exchange.hpp"

namespace quarn::support {

class SocketPair {
public:
    explicit SocketPair(boost::asio::io_context& context) : server(context) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        server.assign(core::tcp::v4(), fds[0]);
        client_ = fds[1];
        ::fcntl(client_, F_SETFL, ::fcntl(client_, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair() { ::close(client_); }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    core::tcp::socket server;

    // Every task of the connection runs on `context`: the connection is over, upgraded
    // sessions and handler tasks included, once the context has no work left.

    // Sends the pieces as separate writes, running `context` in between, until all are sent
    // or the connection is over.
    void send(boost::asio::io_context& context, const std::vector<std::string_view>& pieces) {
        for (std::string_view piece : pieces) {
            while (!piece.empty() && !context.stopped()) {
                const ssize_t n = ::send(client_, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    piece.remove_prefix(static_cast<std::size_t>(n));
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    return;  // the server closed its end
                } else {
                    step(context);  // it reads no more until it has written
                }
                settle(context);
            }
        }
    }

    // Runs everything that is ready until nothing is: the server then waits for the client
    // (or for a timer), or the connection is over.
    void quiesce(boost::asio::io_context& context) {
        do {
            read();
            context.restart();
        } while (context.poll() > 0);
        read();
    }

    // Ends the client's side and runs `context` until the connection is over, reading what
    // the server still sends.
    void finish(boost::asio::io_context& context) {
        ::shutdown(client_, SHUT_WR);
        context.restart();
        while (!context.stopped())
            step(context);
        read();
    }

    // Sends the pieces, then finish(). Returns what the server sent.
    std::string exchange(boost::asio::io_context& context,
                         const std::vector<std::string_view>& pieces) {
        send(context, pieces);
        finish(context);
        return std::move(received_);
    }

    // What the server sent so far (past 1 MiB, only the end of it).
    const std::string& received() const noexcept { return received_; }
    // Whether the client has read the end of the server's output: the server shut its side.
    bool server_closed() const noexcept { return server_closed_; }

private:
    void read() {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) server_closed_ = true;
            if (n <= 0) return;
            // Only the end is kept: enough to look at, bounded whatever the server sends.
            received_.append(buffer, static_cast<std::size_t>(n));
            if (received_.size() > (1u << 20)) received_.erase(0, received_.size() - (1u << 19));
        }
    }
    // Runs what is ready now.
    void settle(boost::asio::io_context& context) {
        context.restart();
        context.poll();
        read();
    }
    // Waits briefly for the server to do something, reading its output meanwhile (a hang
    // shows as the caller's time-out).
    void step(boost::asio::io_context& context) {
        read();
        context.restart();
        if (context.poll() == 0 && !context.stopped())
            context.run_one_for(std::chrono::milliseconds(5));
        read();
    }

    int client_ = -1;
    std::string received_;
    bool server_closed_ = false;
};

// Runs the connection task `serve(transport)` over a socket pair. The client sends each
// flight, its pieces one write each, and lets the server do all it can with it before the
// next; then it ends its side, and the connection runs to its end. The socket is closed
// when the task ends (unless it went to an upgraded session), as the server closes a
// connection whose task is done.
template <class Serve>
Exchange exchange(const std::vector<std::vector<std::string_view>>& flights, Serve serve) {
    boost::asio::io_context context;
    SocketPair pair(context);
    core::Transport transport(std::move(pair.server));
    boost::asio::co_spawn(context, serve(transport), [&transport](std::exception_ptr e, auto&&...) {
        if (e) std::rethrow_exception(e);
        core::error_code ignored;
        transport.close(ignored);
    });
    for (const auto& pieces : flights) {
        pair.send(context, pieces);
        pair.quiesce(context);
    }
    Exchange out;
    out.closed = pair.server_closed();
    pair.finish(context);
    out.received = pair.received();
    return out;
}

// One flight.
template <class Serve>
Exchange exchange(const std::vector<std::string_view>& pieces, Serve serve) {
    return exchange(std::vector<std::vector<std::string_view>>{pieces}, std::move(serve));
}

}  // namespace quarn::support
