#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/asio.hpp"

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

    // Makes `context` the calling thread's current_context() (null: none). For a thread
    // that drives a context of its own instead of being a runtime worker.
    static void set_current_context(const std::shared_ptr<asio::io_context>* context) noexcept;

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::shared_ptr<asio::io_context>> contexts_;
    std::vector<std::optional<Guard>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
    bool stopped_ = false;
};

// A context driven by another event loop instead of run(): that loop watches poll_fd() and
// calls poll(). Work posted from another thread does not wake such a loop by itself;
// wake() after posting does.
class PolledContext : public asio::io_context {
public:
    PolledContext();
    // The descriptor that turns readable when I/O or a timer is due.
    int poll_fd() const noexcept { return fd_; }
    // Any thread.
    void wake() noexcept;
    // Destroys all pending work now, on the calling thread (the driving one).
    void close() { shutdown(); }

private:
    int fd_ = -1;
};

// After posting to `executor` from a thread that may not be its own: wakes it if it is a
// polled context.
void wake_if_polled(const asio::any_io_executor& executor) noexcept;

}  // namespace quarn::core
