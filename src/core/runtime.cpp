#include "core/runtime.hpp"

#include <pthread.h>

namespace quarn::core {
namespace {
thread_local const std::shared_ptr<asio::io_context>* t_current = nullptr;
}  // namespace

std::shared_ptr<asio::io_context> Runtime::current_context() noexcept {
    return t_current ? *t_current : nullptr;
}

std::size_t Runtime::default_workers() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

Runtime::Runtime(std::size_t workers, std::string thread_name) {
    if (workers == 0) workers = default_workers();
    contexts_.reserve(workers);
    guards_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        // Concurrency hint 1: each context is only ever run by its own thread.
        contexts_.push_back(std::make_shared<asio::io_context>(1));
        guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
    }
    threads_.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            threads_.emplace_back([this, i, name = thread_name + "-" + std::to_string(i)] {
                pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                const std::shared_ptr<asio::io_context> self = contexts_[i];
                t_current = &self;
                self->run();
                t_current = nullptr;
            });
        }
    } catch (...) {
        // Threads already started would otherwise be destroyed while joinable.
        shutdown();
        throw;
    }
}

Runtime::~Runtime() {
    shutdown();
}

asio::io_context& Runtime::next_context() noexcept {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& g : guards_)
        g.reset();
    for (auto& c : contexts_)
        c->stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    // Destroying a context destroys its pending handlers, which ends suspended connection
    // tasks. A context that a parked completion still holds lives on until that completion
    // is posted or dropped.
    for (auto& c : contexts_)
        c.reset();
}

}  // namespace quarn::core
