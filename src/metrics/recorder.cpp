/*
 * Claims a per-process cell in a shared segment and records request, connection and byte events
 * into it with relaxed atomic adds. attach tries this process's own cell, then a free one, then
 * one whose process is gone, and otherwise shares worker % cell_count; it also interns handler
 * route templates and converts bucket bounds to nanoseconds. activate publishes one recorder
 * through the static active_ pointer, which add in counters.hpp feeds.
 */
#include "metrics/recorder.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>

namespace quarn::metrics {

std::atomic<Recorder*> Recorder::active_{nullptr};

namespace {

// A pid counts as gone only when kill with signal 0 fails with ESRCH; 0, values that do not fit a
// positive pid_t, and permission errors count as alive.
bool process_gone(std::uint64_t pid) noexcept {
    return pid > 0 && pid < (1ull << 31) && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
           errno == ESRCH;
}

// Makes cell `index` this process's (its gauges start from zero) and returns it.
std::size_t take(Segment& segment, std::size_t index, std::uint32_t worker) noexcept {
    // Only words in the gauge range are reset; other words and the tables keep what the previous
    // owner left.
    for (std::size_t w = cell::kGaugesFirst; w < cell::kGaugesEnd; ++w)
        segment.cell_ref(index, w).store(0, std::memory_order_relaxed);
    segment.cell_ref(index, cell::worker).store(worker, std::memory_order_relaxed);
    // The header's claims counter gives each claim a new, larger generation starting at 1, so 0
    // keeps meaning never taken.
    const std::uint64_t generation =
        segment.header_ref(head::claims).fetch_add(1, std::memory_order_relaxed) + 1;
    // Stored last with release, so a reader that sees the new generation also sees the reset
    // gauges and worker.
    segment.cell_ref(index, cell::generation).store(generation, std::memory_order_release);
    return index;
}

}  // namespace

std::expected<std::unique_ptr<Recorder>, std::string> Recorder::attach(
    std::shared_ptr<Segment> segment, std::uint32_t worker,
    std::span<const std::string> handler_routes) {
    std::unique_ptr<Recorder> r(new Recorder());
    Segment& s = *segment;
    const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
    std::optional<std::size_t> claimed;
    // This process's already (a second run in one process), else a free cell, else one
    // whose process is gone without its cell having been freed.
    for (std::size_t i = 0; i < s.cell_count() && !claimed; ++i) {
        // A second attach in the same process reuses its cell without resetting it.
        if (s.cell_ref(i, cell::owner).load(std::memory_order_acquire) == pid) claimed = i;
    }
    for (std::size_t i = 0; i < s.cell_count() && !claimed; ++i) {
        std::uint64_t expected = 0;
        // Taking a cell by compare-exchange from 0 means two processes racing for one free cell
        // cannot both win.
        if (s.cell_ref(i, cell::owner).compare_exchange_strong(expected, pid))
            claimed = take(s, i, worker);
    }
    for (std::size_t i = 0; i < s.cell_count() && !claimed; ++i) {
        std::uint64_t owner = s.cell_ref(i, cell::owner).load(std::memory_order_acquire);
        if (process_gone(owner) && s.cell_ref(i, cell::owner).compare_exchange_strong(owner, pid))
            claimed = take(s, i, worker);
    }
    if (claimed) {
        r->cell_ = *claimed;
    } else {
        // No cell claimed: e.g. worker 9 with 8 cells shares cell 1, without a new generation.
        r->cell_ = worker % s.cell_count();
        r->shared_ = true;
    }
    r->words_ = s.cell_words(r->cell_);

    // Interned entry 0 is stored as 1 so that 0 can mean no route.
    r->route_of_handler_.assign(handler_routes.size(), 0);
    for (std::size_t id = 0; id < handler_routes.size(); ++id) {
        if (handler_routes[id].empty()) continue;
        // Full: its requests count as no route's rather than under another's name.
        if (auto entry = s.intern_route(handler_routes[id])) r->route_of_handler_[id] = *entry + 1;
    }
    for (const double bound : s.buckets())
        r->bounds_ns_.push_back(static_cast<std::uint64_t>(std::floor(bound * 1e9 + 1e-3)));
    r->segment_ = std::move(segment);
    return r;
}

// The kept vector and the pinned segment keep every activated recorder and its mapping alive, so a
// thread still holding an older active pointer writes into valid memory.
Recorder* Recorder::activate(std::unique_ptr<Recorder> recorder) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<Recorder>> kept;
    Recorder* raw = recorder.get();
    raw->segment_->pin();
    {
        std::lock_guard lock(mutex);
        kept.push_back(std::move(recorder));
    }
    active_.store(raw, std::memory_order_release);
    return raw;
}

void Recorder::request_ended(std::size_t method, std::optional<std::uint32_t> handler,
                             std::uint16_t status, Clock::duration elapsed) noexcept {
    gauge(cell::in_flight).fetch_sub(1, kRelaxed);
    const std::uint64_t route =
        handler && *handler < route_of_handler_.size() ? route_of_handler_[*handler] : 0;
    // Method slots past the last are clamped into it, and statuses above 999 become 0.
    method = std::min(method, kMethodSlots - 1);
    if (status > 999) status = 0;
    const Segment& s = *segment_;
    // The histogram key uses status 0, so every status of one route and method shares a histogram.
    std::uint64_t* count =
        find_series(s.requests(cell_), s.request_capacity(), 2, series_key(route, method, status));
    std::uint64_t* histogram = find_series(s.histograms(cell_), s.histogram_capacity(),
                                           s.histogram_words(), series_key(route, method, 0));
    if (count == nullptr || histogram == nullptr) add(cell::overflow, 1);
    if (count != nullptr) std::atomic_ref<std::uint64_t>(count[1]).fetch_add(1, kRelaxed);
    if (histogram != nullptr) {
        const auto ns = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::nanoseconds(elapsed).count()));
        std::size_t bucket = 0;
        // Finds the first bucket whose bound is at least ns: with bounds 100 and 500, 300 lands in
        // bucket 1 and 900 in bucket 2, the one past all bounds.
        while (bucket < bounds_ns_.size() && ns > bounds_ns_[bucket])
            ++bucket;
        std::atomic_ref<std::uint64_t>(histogram[1]).fetch_add(ns, kRelaxed);
        std::atomic_ref<std::uint64_t>(histogram[2 + bucket]).fetch_add(1, kRelaxed);
    }
}

// Statuses not listed in kRefusalStatuses are ignored.
void Recorder::refused(std::uint16_t status) noexcept {
    const auto* at = std::find(kRefusalStatuses.begin(), kRefusalStatuses.end(), status);
    if (at != kRefusalStatuses.end())
        add(cell::refused + static_cast<std::size_t>(at - kRefusalStatuses.begin()), 1);
}

}  // namespace quarn::metrics
