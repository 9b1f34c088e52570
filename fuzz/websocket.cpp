// Client frames into a WebSocket session, the server's own session code over a socket,
// with an application that echoes every message. The first input byte chooses the
// session: bit 0 agrees permessage-deflate (bits 1 and 2 the no-context-takeover options,
// bit 3 small windows), bit 4 hands the first read over as bytes that came with the
// upgrade request. Nothing may crash, leak or hang; the session must end with exactly
// one disconnect event for the application.

#include <cstdio>
#include <cstdlib>

#include "core/websocket/websocket.hpp"
#include "pieces.hpp"
#include "support/service.hpp"
#include "support/socket_pair.hpp"

namespace core = quarn::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    std::vector<std::string_view> pieces =
        quarn::fuzz::pieces(quarn::fuzz::text(data + 1, size - 1), 2048);
    std::optional<core::DeflateAgreement> deflate;
    if (options & 1) {
        deflate.emplace();
        deflate->server_no_context_takeover = options & 2;
        deflate->client_no_context_takeover = options & 4;
        if (options & 8) deflate->server_max_window_bits = deflate->client_max_window_bits = 9;
    }
    std::string leftover;
    if ((options & 16) && !pieces.empty()) {
        leftover = pieces.front();
        pieces.erase(pieces.begin());
    }

    boost::asio::io_context context;
    quarn::support::SocketPair pair(context);
    auto [events_tx, events_rx] = core::make_channel<core::WsEvent>(0);
    auto [frames_tx, frames_rx] = core::make_channel<core::WsFrame>(0);
    auto disconnects = std::make_shared<int>(0);
    boost::asio::co_spawn(
        context,
        quarn::support::echo_messages(std::move(events_rx), std::move(frames_tx), disconnects),
        boost::asio::detached);
    boost::asio::co_spawn(context,
                          core::run_websocket_session(
                              core::UpgradedConnection{core::Transport(std::move(pair.server)),
                                                       std::move(leftover), nullptr, nullptr},
                              std::move(events_tx), std::move(frames_rx), deflate),
                          [](std::exception_ptr e) {
                              if (e) std::rethrow_exception(e);
                          });
    pair.exchange(context, pieces);
    if (*disconnects != 1) {
        std::fprintf(stderr, "%d disconnect events\n", *disconnects);
        std::abort();
    }
    return 0;
}
