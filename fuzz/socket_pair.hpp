#pragma once

// A connection for targets that drive the server's own connection code: a Unix socket
// pair whose server end is the tcp::socket that code takes (reads and writes behave the
// same) and whose client end the target writes its input into, piece by piece, while the
// server's io_context runs on the same thread.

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
#include "pieces.hpp"

namespace quarn::fuzz {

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

    // Sends the pieces as separate writes, then ends the client's side, running `context`
    // and reading what the server sends until `finished()`. Returns what the server sent.
    template <class Finished>
    std::string exchange(boost::asio::io_context& context,
                         const std::vector<std::string_view>& pieces, Finished finished) {
        std::string out;
        for (std::string_view piece : pieces) {
            while (!piece.empty() && !finished()) {
                const ssize_t n = ::send(client_, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    piece.remove_prefix(static_cast<std::size_t>(n));
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    break;  // the server closed its end
                } else {
                    step(context, out);  // it reads no more until it has written
                }
                settle(context, out);
            }
        }
        ::shutdown(client_, SHUT_WR);
        while (!finished())
            step(context, out);
        context.restart();
        context.run();  // the handler tasks that outlive the connection
        read(out);
        return out;
    }

private:
    void read(std::string& out) {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            // Only the end is kept: enough to look at, bounded whatever the server sends.
            out.append(buffer, static_cast<std::size_t>(n));
            if (out.size() > (1u << 20)) out.erase(0, out.size() - (1u << 19));
        }
    }
    // Runs what is ready now.
    void settle(boost::asio::io_context& context, std::string& out) {
        context.restart();
        context.poll();
        read(out);
    }
    // Waits briefly for the server to do something, reading its output meanwhile (a hang
    // shows as the target's time-out).
    void step(boost::asio::io_context& context, std::string& out) {
        read(out);
        context.restart();
        if (context.poll() == 0) context.run_one_for(std::chrono::milliseconds(5));
        read(out);
    }

    int client_ = -1;
};

// Runs the connection task `serve(transport)` over a socket pair fed with `input` in reads of
// at most `max_piece` bytes, until the task and everything it started have ended.
template <class Serve>
void serve_input(std::string_view input, std::size_t max_piece, Serve serve) {
    boost::asio::io_context context;
    SocketPair pair(context);
    bool finished = false;
    core::Transport transport(std::move(pair.server));
    boost::asio::co_spawn(context, serve(transport), [&finished](std::exception_ptr e, auto&&...) {
        if (e) std::rethrow_exception(e);
        finished = true;
    });
    pair.exchange(context, pieces(input, max_piece), [&] { return finished; });
}

}  // namespace quarn::fuzz
