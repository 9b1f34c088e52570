#pragma once

#include <memory>
#include <vector>

#include "core/config.hpp"
#include "core/handler.hpp"
#include "core/http1/http1.hpp"
#include "core/http2/http2.hpp"
#include "core/net/transport.hpp"
#include "core/runtime/asio.hpp"
#include "core/runtime/drain.hpp"
#include "router/tree.hpp"

namespace quarn::core {

class ConcurrencyLimit;
class RequestBudget;

// Drives accepted connections through the HTTP protocol with a QuarnService each.
// Shared by every connection task of one server; everything it holds is fixed when the
// server starts.
class ConnectionHandler {
public:
    // `handler` serves every request the router (or the routing policy) lets through.
    // `drain` null: connections are not told of a shutdown; `limit`, `budget` null: none.
    ConnectionHandler(std::shared_ptr<const ServerConfig> config,
                      std::shared_ptr<const router::Router> router,
                      std::shared_ptr<RequestHandler> handler, std::shared_ptr<Drain> drain,
                      std::shared_ptr<ConcurrencyLimit> limit,
                      std::shared_ptr<RequestBudget> budget = nullptr)
        : config_(std::move(config)),
          router_(std::move(router)),
          handler_(std::move(handler)),
          drain_(std::move(drain)),
          limit_(std::move(limit)),
          budget_(std::move(budget)) {}

    // Serves `socket` until the connection ends; logs how it ended. Never throws. `slot`
    // goes with the socket into an upgraded session, whose end then releases it.
    // `peer` is none on a Unix socket.
    Task<void> handle(tcp::socket socket, std::optional<tcp::endpoint> peer,
                      std::shared_ptr<void> slot = nullptr) const;

private:
    std::shared_ptr<const ServerConfig> config_;
    std::shared_ptr<const router::Router> router_;
    std::shared_ptr<RequestHandler> handler_;
    std::shared_ptr<Drain> drain_;
    std::shared_ptr<ConcurrencyLimit> limit_;
    std::shared_ptr<RequestBudget> budget_;
};

}  // namespace quarn::core
