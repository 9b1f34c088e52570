#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/asio.hpp"

namespace quarn::core {

// N worker threads, each running its own io_context: everything one connection does runs
// on one thread, so connection state needs no locks.
class Runtime {
public:
    // workers == 0 means one per available core.
    explicit Runtime(std::size_t workers, std::string thread_name = "quarn-rt");
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t size() const noexcept { return contexts_.size(); }
    asio::io_context& context(std::size_t i) noexcept { return *contexts_[i]; }

    // The context of the calling worker thread, shared: a completion parked outside the
    // context (in a channel) keeps it alive, so posting it later can never touch freed
    // memory, even after shutdown. Null on threads that are not runtime workers.
    static std::shared_ptr<asio::io_context> current_context() noexcept;
    // Round-robin over the workers.
    asio::io_context& next_context() noexcept;

    // Stops every worker, joins them and destroys work still queued (connection tasks
    // included). Idempotent.
    void shutdown();

    static std::size_t default_workers() noexcept;

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::shared_ptr<asio::io_context>> contexts_;
    std::vector<std::optional<Guard>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
    bool stopped_ = false;
};

}  // namespace quarn::core
