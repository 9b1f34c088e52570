#pragma once

// One process's side of the shared segment: its cell, and what the server records into it.
// Every recording is a few relaxed atomic adds into fixed tables: no lock, no allocation.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "metrics/segment.hpp"

namespace quarn::metrics {

class Recorder {
public:
    // Claims a cell of `segment` for this process, as worker `worker` of its runner: a free
    // one, else one whose process is gone, else (more processes than cells) the cell of
    // `worker`, shared: its sums stay right, only its gauges mix. `handler_routes` gives the
    // route template of each handler id the router hands out; an id beyond it, or an empty
    // template, is recorded as no route.
    static std::expected<std::unique_ptr<Recorder>, std::string> attach(
        std::shared_ptr<Segment> segment, std::uint32_t worker,
        std::span<const std::string> handler_routes);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    using Clock = std::chrono::steady_clock;

    void request_begun() noexcept { gauge(cell::in_flight).fetch_add(1, kRelaxed); }
    // A request that got a response with `status` after `elapsed`; `method` is a method
    // slot, `handler` the handler id of the route it matched, if any.
    void request_ended(std::size_t method, std::optional<std::uint32_t> handler,
                       std::uint16_t status, Clock::duration elapsed) noexcept;
    // A request that ended without a response.
    void request_abandoned() noexcept { gauge(cell::in_flight).fetch_sub(1, kRelaxed); }
    void refused(std::uint16_t status) noexcept;
    void received(std::size_t bytes) noexcept { add(cell::received, bytes); }
    void sent(std::size_t bytes) noexcept { add(cell::sent, bytes); }
    void ws_received() noexcept { add(cell::ws_received, 1); }
    void ws_sent() noexcept { add(cell::ws_sent, 1); }
    void connection_opened(Protocol p) noexcept {
        gauge(cell::connections + static_cast<std::size_t>(p)).fetch_add(1, kRelaxed);
    }
    void connection_closed(Protocol p) noexcept {
        gauge(cell::connections + static_cast<std::size_t>(p)).fetch_sub(1, kRelaxed);
    }
    void set_loop_lag(std::uint64_t nanoseconds) noexcept {
        gauge(cell::loop_lag).store(nanoseconds, kRelaxed);
    }
    void add_total(std::size_t which, std::uint64_t amount) noexcept {
        add(cell::totals + which, amount);
    }

    const Segment& segment() const noexcept { return *segment_; }
    std::size_t cell_index() const noexcept { return cell_; }
    bool shared_cell() const noexcept { return shared_; }

    // The recorder the process-wide totals and the event loop's lag go to; null: none.
    static Recorder* active() noexcept { return active_.load(std::memory_order_acquire); }
    // Makes `recorder` the active one and keeps it, with its segment mapped, for the life of
    // the process: a thread may still be adding to it after another is made active.
    static Recorder* activate(std::unique_ptr<Recorder> recorder);
    static void deactivate() noexcept { active_.store(nullptr, std::memory_order_release); }

private:
    static constexpr auto kRelaxed = std::memory_order_relaxed;

    Recorder() = default;
    std::atomic_ref<std::uint64_t> gauge(std::size_t word) const noexcept {
        return std::atomic_ref<std::uint64_t>(words_[word]);
    }
    void add(std::size_t word, std::uint64_t amount) noexcept {
        std::atomic_ref<std::uint64_t>(words_[word]).fetch_add(amount, kRelaxed);
    }

    std::shared_ptr<Segment> segment_;
    std::uint64_t* words_ = nullptr;  // the cell's
    std::size_t cell_ = 0;
    bool shared_ = false;
    std::vector<std::uint64_t> route_of_handler_;  // route part of a key: 0 none, entry + 1
    std::vector<std::uint64_t> bounds_ns_;         // the buckets' upper bounds

    static std::atomic<Recorder*> active_;
};

}  // namespace quarn::metrics
