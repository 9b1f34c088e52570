#include "core/runtime/runtime.hpp"

#include <pthread.h>

#include <boost/asio/detail/reactor.hpp>

namespace quarn::core {
namespace {
thread_local const std::shared_ptr<asio::io_context>* t_current = nullptr;
}  // namespace

// Asio keeps its epoll descriptor private, and the loop that drives a polled context must
// watch it. Naming a private member in an explicit instantiation is allowed.
using ReactorFd = int asio::detail::epoll_reactor::*;
ReactorFd reactor_fd_member();
template <ReactorFd M>
struct ExposeReactorFd {
    friend ReactorFd reactor_fd_member() { return M; }
};
template struct ExposeReactorFd<&asio::detail::epoll_reactor::epoll_fd_>;

// Marks a context as a PolledContext: execution contexts have no virtual functions to
// ask.
struct PolledMark final : asio::execution_context::service {
    static inline asio::execution_context::id id;
    explicit PolledMark(asio::execution_context& context) : service(context) {}
    void shutdown() override {}
};

void Runtime::set_current_context(const std::shared_ptr<asio::io_context>* context) noexcept {
    t_current = context;
}

PolledContext::PolledContext() : asio::io_context(1) {
    auto& reactor = asio::use_service<asio::detail::epoll_reactor>(*this);
    fd_ = reactor.*reactor_fd_member();
    // The reactor otherwise joins the context with its first descriptor; until then poll()
    // would not consume its readiness, and the driving loop would spin.
    reactor.init_task();
    asio::use_service<PolledMark>(static_cast<asio::execution_context&>(*this));
}

void PolledContext::wake() noexcept {
    asio::use_service<asio::detail::epoll_reactor>(*this).interrupt();
}

void wake_if_polled(const asio::any_io_executor& executor) noexcept {
    auto& context = asio::query(executor, asio::execution::context);
    if (asio::has_service<PolledMark>(context)) static_cast<PolledContext&>(context).wake();
}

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
