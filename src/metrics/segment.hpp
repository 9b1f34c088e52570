#pragma once

// The server's counters of every process in one shared-memory segment, so that a scrape
// answered by any process sees the sum of all of them. The runner makes the segment
// (python/quarn/_metrics.py writes the same layout) before it starts the processes, which
// inherit its descriptor. Each process claims a cell of its own and adds to it with relaxed
// atomics. A cell's counters outlive its process: a replacement claims the freed cell and
// adds on top, so a sum never goes backwards. Gauges belong to the cell's owner and are
// zeroed when it goes.
//
// Every field is a little-endian 64-bit word; the header says where everything is.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn::metrics {

inline constexpr std::uint64_t kSegmentMagic = 0x315254454d4e5251;  // "QRNMETR1"
inline constexpr std::uint64_t kSegmentVersion = 1;
inline constexpr std::size_t kHeaderBytes = 4096;
inline constexpr std::size_t kMaxBuckets = 64;
inline constexpr std::size_t kMaxCauses = 16;
inline constexpr std::size_t kCauseNameBytes = 32;
// The router's nine methods in its order, then one slot for any other method: the method
// label has ten values at most, whatever clients send.
inline constexpr std::size_t kMethodSlots = 10;

// Connections by the protocol they speak.
enum class Protocol : std::uint8_t { Http1, Http2, WebSocket };
inline constexpr std::size_t kProtocols = 3;

// The statuses the server refuses requests with by itself; any other is not counted.
inline constexpr std::array<std::uint16_t, 7> kRefusalStatuses = {400, 408, 413, 431,
                                                                  501, 503, 505};

// Word indices in the header.
namespace head {
enum : std::size_t {
    magic,
    version,
    cell_count,
    cell_bytes,
    cells_offset,  // bytes from the start of the segment
    route_capacity,
    routes_offset,
    arena_bytes,
    arena_offset,
    request_capacity,  // entries of a cell's request table, a power of two
    requests_offset,   // bytes from the start of a cell
    histogram_capacity,
    histograms_offset,
    histogram_entry_bytes,
    bucket_count,  // finite upper bounds; each histogram also has the +Inf bucket
    route_count,   // route entries claimed so far (may pass route_capacity)
    arena_used,
    claims,  // cells claimed so far: a claim's generation
    total_bytes,
};
// Byte offsets of the two arrays in the header.
inline constexpr std::size_t kBucketsAt = 256;                          // f64 upper bounds
inline constexpr std::size_t kCausesAt = kBucketsAt + 8 * kMaxBuckets;  // name, then count
inline constexpr std::size_t kCauseBytes = kCauseNameBytes + 8;
static_assert(kCausesAt + kMaxCauses * kCauseBytes <= kHeaderBytes);
}  // namespace head

// Word indices in a cell.
namespace cell {
enum : std::size_t {
    owner,       // the owning process's id; 0: free
    worker,      // the owner's worker slot
    generation,  // the claim that made it the owner's; 0: never claimed
    in_flight = 8,
    connections,  // one per Protocol
    loop_lag = connections + kProtocols,
    received = 16,
    sent,
    ws_received,
    ws_sent,
    overflow,      // requests no table had room for
    totals,        // one per metrics::Total
    refused = 32,  // one per kRefusalStatuses
    header_words = 64,
};
// The words a process that goes leaves behind as they were: its gauges are zeroed.
inline constexpr std::size_t kGaugesFirst = in_flight;
inline constexpr std::size_t kGaugesEnd = loop_lag + 1;
}  // namespace cell

// A route entry: 0 while free or being written, else (offset << 24) | (length << 1) | 1.
inline constexpr std::size_t kMaxRouteBytes = (1u << 23) - 1;

// What a new segment holds, with the defaults the runner uses.
struct SegmentShape {
    std::size_t cells = 1;
    std::size_t request_capacity = 4096;
    std::size_t histogram_capacity = 1024;
    std::size_t route_capacity = 4096;
    std::size_t arena_bytes = 256 * 1024;
};

// The usual default ladder of latency buckets, in seconds.
inline constexpr std::array<double, 14> kDefaultBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1.0, 2.5, 5.0, 7.5, 10.0};

class Segment {
public:
    // Maps the segment behind `fd` (which stays the caller's) after checking its header.
    static std::expected<std::shared_ptr<Segment>, std::string> map(int fd);
    // A new segment in anonymous shared memory; `buckets` strictly increasing, finite, at
    // most kMaxBuckets. Its descriptor is fd().
    static std::expected<std::shared_ptr<Segment>, std::string> create(
        const SegmentShape& shape, std::span<const double> buckets);
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // The descriptor of a segment made by create(); -1 for one mapped from a caller's.
    int fd() const noexcept { return fd_; }
    // Never unmapped: a process's totals may be added to it from any thread at any time.
    void pin() noexcept { pinned_ = true; }

    std::uint64_t header(std::size_t word) const noexcept { return load(header_word(word)); }
    std::atomic_ref<std::uint64_t> header_ref(std::size_t word) const noexcept {
        return std::atomic_ref<std::uint64_t>(header_word(word));
    }
    std::size_t cell_count() const noexcept { return cells_; }
    // Word `word` of cell `index`.
    std::atomic_ref<std::uint64_t> cell_ref(std::size_t index, std::size_t word) const noexcept {
        return std::atomic_ref<std::uint64_t>(cell_words(index)[word]);
    }
    std::uint64_t* cell_words(std::size_t index) const noexcept {
        return reinterpret_cast<std::uint64_t*>(base_ + cells_offset_ + index * cell_bytes_);
    }
    // A cell's request table: request_capacity() entries of {key, count}.
    std::uint64_t* requests(std::size_t index) const noexcept {
        return cell_words(index) + requests_offset_ / 8;
    }
    std::size_t request_capacity() const noexcept { return request_capacity_; }
    // A cell's histograms: histogram_capacity() entries of histogram_words() words: {key,
    // sum of nanoseconds, bucket_count() + 1 counts, the last for +Inf}.
    std::uint64_t* histograms(std::size_t index) const noexcept {
        return cell_words(index) + histograms_offset_ / 8;
    }
    std::size_t histogram_capacity() const noexcept { return histogram_capacity_; }
    std::size_t histogram_words() const noexcept { return histogram_words_; }
    std::span<const double> buckets() const noexcept { return {buckets_.data(), bucket_count_}; }

    // Route templates by entry: the text of entry `i`, or none while it is being written.
    std::size_t route_entries() const noexcept;
    bool route(std::size_t i, std::string_view& text) const noexcept;
    // The entry holding `text`, added if none does yet; none when the table or its text
    // arena is full. Two processes adding the same text at once may make two entries: a
    // scrape merges series by their text.
    std::optional<std::size_t> intern_route(std::string_view text) noexcept;

    // Restart causes: the name of entry `i` (empty: free) and its count.
    std::string_view cause_name(std::size_t i) const noexcept;
    std::uint64_t cause_count(std::size_t i) const noexcept;

private:
    Segment() = default;
    std::expected<void, std::string> adopt(std::byte* base, std::size_t size);
    std::uint64_t& header_word(std::size_t word) const noexcept {
        return reinterpret_cast<std::uint64_t*>(base_)[word];
    }
    static std::uint64_t load(std::uint64_t& w) noexcept {
        return std::atomic_ref<std::uint64_t>(w).load(std::memory_order_relaxed);
    }

    std::byte* base_ = nullptr;
    std::size_t size_ = 0;
    int fd_ = -1;
    bool pinned_ = false;
    // Read once from the header and checked against the mapping's size.
    std::size_t cells_ = 0;
    std::size_t cell_bytes_ = 0;
    std::size_t cells_offset_ = 0;
    std::size_t route_capacity_ = 0;
    std::size_t routes_offset_ = 0;
    std::size_t arena_bytes_ = 0;
    std::size_t arena_offset_ = 0;
    std::size_t request_capacity_ = 0;
    std::size_t requests_offset_ = 0;
    std::size_t histogram_capacity_ = 0;
    std::size_t histograms_offset_ = 0;
    std::size_t histogram_words_ = 0;
    std::size_t bucket_count_ = 0;
    std::array<double, kMaxBuckets> buckets_{};
};

// A table key: the route (0: none matched, else its entry + 1), the method slot, the
// status (0 in a histogram's key). Never 0, which marks a free entry.
constexpr std::uint64_t series_key(std::uint64_t route, std::size_t method,
                                   std::uint16_t status) noexcept {
    return (1ull << 63) | (route << 16) | (static_cast<std::uint64_t>(method) << 10) | status;
}
constexpr std::uint64_t key_route(std::uint64_t key) noexcept {
    return (key & ~(1ull << 63)) >> 16;
}
constexpr std::size_t key_method(std::uint64_t key) noexcept {
    return (key >> 10) & 0x3f;
}
constexpr std::uint16_t key_status(std::uint64_t key) noexcept {
    return static_cast<std::uint16_t>(key & 0x3ff);
}

// The entry of `key` in an open-addressed table of `capacity` (a power of two) entries of
// `words` words, claimed for it if free; null when a short probe finds neither.
std::uint64_t* find_series(std::uint64_t* table, std::size_t capacity, std::size_t words,
                           std::uint64_t key) noexcept;

}  // namespace quarn::metrics
