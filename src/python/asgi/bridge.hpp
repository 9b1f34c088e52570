#pragma once

// What the ASGI bridge shares: the asyncio loop threads and the way native threads hand
// work to them, the cached asyncio module and done futures.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/runtime/fifo.hpp"
#include "core/runtime/runtime.hpp"
#include "python/binding/toolkit.hpp"

namespace quarn::py {

// The imported asyncio module (borrowed), imported once per process; null with the
// import error set.
PyObject* asyncio_module() noexcept;

// A new, pending future of the running loop (new reference); null with the error set.
PyObject* new_loop_future() noexcept;

// A done future of the running loop with the result None, cached per loop thread (new
// reference).
PyObject* get_completed_future() noexcept;

// An awaitable that is done already: awaiting it gives `value` without suspending, and
// without a future or a StopIteration on the way (new reference; null with the error set).
PyObject* ready_awaitable(PyObject* value) noexcept;

// Work for a loop thread, run there with the interpreter lock held. Native threads queue
// jobs without ever taking the interpreter lock; the loop is woken once per batch.
class LoopInbox {
public:
    using Job = std::move_only_function<void()>;

    LoopInbox();
    ~LoopInbox();
    LoopInbox(const LoopInbox&) = delete;
    LoopInbox& operator=(const LoopInbox&) = delete;

    // Any thread, no interpreter lock needed. Jobs capture native data only: a job that is
    // never run is destroyed wherever the inbox goes. Pushed on the loop thread itself, a
    // job runs with the loop's native work, without a wake-up.
    void push(Job job);
    // The loop thread, interpreter lock held: runs everything queued so far.
    void drain();
    int fd() const noexcept { return fd_; }

    // Native work run on the loop thread, interpreter lock held: connections served there
    // and the jobs pushed from that thread. The loop's selector polls it.
    const std::shared_ptr<core::PolledContext>& context() const noexcept { return context_; }
    // The inbox of the loop whose thread this is, if any.
    static LoopInbox* current() noexcept;
    // The loop thread: marks it as this inbox's for current(); null unmarks.
    static void set_current(LoopInbox* inbox) noexcept;
    // The loop thread, interpreter lock held: runs the native work that is ready; false when
    // there was none.
    bool poll();
    // The loop thread, interpreter lock held, once the loop has stopped: destroys native
    // work left (connections still open).
    void close();

private:
    std::mutex mutex_;
    core::Fifo<Job> jobs_;
    int fd_ = -1;  // eventfd the loop watches
    std::shared_ptr<core::PolledContext> context_;
    std::optional<core::asio::executor_work_guard<core::asio::io_context::executor_type>> guard_;
};

// The asyncio loops and their detached threads "quarn-asyncio-loop-{i}". Copies share
// everything.
class EventLoopHandle {
public:
    // Interpreter lock held. Starts `count` loop threads and waits (lock released) until
    // each is about to run its loop. Null with the Python error set on failure.
    static std::optional<EventLoopHandle> start(std::size_t count) noexcept;

    // Interpreter lock held. Asks every loop to stop; does not wait.
    void stop() noexcept;

    // Interpreter lock held (released while waiting). Waits, at most `seconds`, until every
    // stopped loop thread has finished, so nothing of them outlives the caller's interpreter.
    void wait_stopped(double seconds) noexcept;

    // The next loop in rotation.
    std::size_t pick() noexcept;
    std::size_t size() const noexcept { return shared_->loops.size(); }
    LoopInbox& inbox(std::size_t i) noexcept { return *shared_->inboxes[i]; }
    std::shared_ptr<LoopInbox> inbox_ptr(std::size_t i) const noexcept {
        return shared_->inboxes[i];
    }
    PyObject* loop(std::size_t i) const noexcept { return shared_->loops[i]; }
    std::shared_ptr<core::asio::io_context> context(std::size_t i) const noexcept {
        return shared_->inboxes[i]->context();
    }
    bool running() const noexcept { return shared_->running.load(); }

private:
    struct Shared {
        std::vector<PyObject*> loops;  // strong references, released with the interpreter lock
        std::vector<std::shared_ptr<LoopInbox>> inboxes;  // the loop threads hold them too
        std::atomic<bool> running{false};
        std::shared_ptr<std::atomic<std::size_t>> alive =
            std::make_shared<std::atomic<std::size_t>>(0);
        std::atomic<std::size_t> next{0};
        ~Shared();
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace quarn::py
