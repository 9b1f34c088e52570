/*
 * Creates or maps a shared-memory metrics segment and checks its layout before any pointer into it
 * is used. The segment holds a header of words, a route table and a string arena shared by all
 * processes, then equally sized cells, each holding header words, a request hash table and a
 * histogram table. create sizes a memfd and fills its header, and map reads an existing fd; both
 * pass through adopt, which copies the header into members and rejects any layout that would reach
 * past the mapping. Routes are interned without locks by bumping a counter and an arena cursor,
 * and find_series is the lock-free open-addressing lookup the recorder uses.
 */
#include "metrics/segment.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace quarn::metrics {
namespace {

// Upper limits checked both when creating a segment and when adopting one.
constexpr std::size_t kMaxCells = 4096;
constexpr std::size_t kMaxTable = std::size_t{1} << 20;
// find_series stops after this many slots, so a crowded or full table yields null instead of being
// scanned whole.
constexpr std::size_t kMaxProbes = 64;

// e.g. round_up(5000, 4096) is 8192.
std::size_t round_up(std::size_t n, std::size_t to) noexcept {
    return (n + to - 1) / to * to;
}

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Bounds must number at most kMaxBuckets and be finite, non-negative and strictly increasing; an
// empty list passes.
std::expected<void, std::string> check_buckets(std::span<const double> buckets) {
    if (buckets.size() > kMaxBuckets) {
        return std::unexpected("at most " + std::to_string(kMaxBuckets) + " buckets");
    }
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        if (!std::isfinite(buckets[i]) || buckets[i] < 0)
            return std::unexpected(std::string("bucket bounds must be finite and not negative"));
        // The negated comparison also rejects equal neighbours.
        if (i > 0 && !(buckets[i] > buckets[i - 1]))
            return std::unexpected(std::string("bucket bounds must be strictly increasing"));
    }
    return {};
}

// Whether [offset, offset + count * each) lies within `limit`, without overflow.
bool fits(std::size_t offset, std::size_t count, std::size_t each, std::size_t limit) noexcept {
    // Offsets must be 8-byte aligned for word access; dividing the remaining room instead of
    // multiplying avoids overflow, e.g. offset 16, limit 64 and each 16 allow a count of at most
    // 3.
    if (offset > limit || offset % 8 != 0) return false;
    if (each != 0 && count > (limit - offset) / each) return false;
    return true;
}

}  // namespace

Segment::~Segment() {
    // A pinned segment stays mapped for the life of the process; the fd is closed either way.
    if (base_ != nullptr && !pinned_) ::munmap(base_, size_);
    if (fd_ != -1) ::close(fd_);
}

// The mapping covers the whole file, and adopt may then use the smaller total_bytes from the
// header. map leaves fd_ unset, so this object does not close the fd it was given.
std::expected<std::shared_ptr<Segment>, std::string> Segment::map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_text("metrics segment"));
    const auto size = static_cast<std::size_t>(st.st_size);
    // Anything shorter cannot hold the header words adopt reads.
    if (size < kHeaderBytes) return std::unexpected(std::string("metrics segment: too small"));
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return std::unexpected(errno_text("metrics segment"));
    std::shared_ptr<Segment> segment(new Segment());
    segment->base_ = static_cast<std::byte*>(base);
    segment->size_ = size;
    if (auto adopted = segment->adopt(segment->base_, size); !adopted) {
        return std::unexpected("metrics segment: " + adopted.error());
    }
    return segment;
}

std::expected<std::shared_ptr<Segment>, std::string> Segment::create(
    const SegmentShape& shape, std::span<const double> buckets) {
    if (auto checked = check_buckets(buckets); !checked) return std::unexpected(checked.error());
    // Capacities must be powers of two because find_series masks indexes with capacity - 1.
    if (shape.cells == 0 || shape.cells > kMaxCells ||
        !std::has_single_bit(shape.request_capacity) ||
        !std::has_single_bit(shape.histogram_capacity) || shape.request_capacity > kMaxTable ||
        shape.histogram_capacity > kMaxTable) {
        return std::unexpected(std::string("metrics segment: shape out of range"));
    }
    // The same layout as python/quarn/_metrics.py makes.
    const std::size_t routes_offset = kHeaderBytes;
    // After the header come route_capacity 8-byte entries, then the arena, with the cells starting
    // on a 4096-byte boundary.
    const std::size_t arena_offset = routes_offset + shape.route_capacity * 8;
    const std::size_t cells_offset = round_up(arena_offset + shape.arena_bytes, 4096);
    // From here on offsets are within a cell: its header words first, then the request table of
    // 16-byte entries.
    const std::size_t requests_offset = cell::header_words * 8;
    // Key, sum and buckets + 1 counts; with 3 buckets that is 6 words, 48 bytes.
    const std::size_t entry_bytes = 8 * (2 + buckets.size() + 1);
    const std::size_t histograms_offset = requests_offset + shape.request_capacity * 16;
    // e.g. 40 header words, 1024 requests, 256 histograms and 3 buckets give 320 + 16384 + 12288 =
    // 28992 bytes, rounded up to 32768.
    const std::size_t cell_bytes =
        round_up(histograms_offset + shape.histogram_capacity * entry_bytes, 4096);
    const std::size_t total = cells_offset + shape.cells * cell_bytes;

    // An anonymous in-memory file that map can attach to later through its fd; MFD_CLOEXEC closes
    // it across exec.
    const int fd = ::memfd_create("quarn-metrics", MFD_CLOEXEC);
    if (fd == -1) return std::unexpected(errno_text("metrics segment"));
    // Growing the file zero-fills it, so every key, owner, generation and count starts at 0, which
    // the other code reads as empty or unused.
    if (::ftruncate(fd, static_cast<off_t>(total)) != 0) {
        std::string error = errno_text("metrics segment");
        ::close(fd);
        return std::unexpected(error);
    }
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        std::string error = errno_text("metrics segment");
        ::close(fd);
        return std::unexpected(error);
    }
    std::shared_ptr<Segment> segment(new Segment());
    segment->base_ = static_cast<std::byte*>(base);
    segment->size_ = total;
    segment->fd_ = fd;
    // Plain stores suffice because the segment is not yet mapped anywhere else.
    auto* words = reinterpret_cast<std::uint64_t*>(base);
    words[head::magic] = kSegmentMagic;
    words[head::version] = kSegmentVersion;
    words[head::cell_count] = shape.cells;
    words[head::cell_bytes] = cell_bytes;
    words[head::cells_offset] = cells_offset;
    words[head::route_capacity] = shape.route_capacity;
    words[head::routes_offset] = routes_offset;
    words[head::arena_bytes] = shape.arena_bytes;
    words[head::arena_offset] = arena_offset;
    words[head::request_capacity] = shape.request_capacity;
    words[head::requests_offset] = requests_offset;
    words[head::histogram_capacity] = shape.histogram_capacity;
    words[head::histograms_offset] = histograms_offset;
    words[head::histogram_entry_bytes] = entry_bytes;
    words[head::bucket_count] = buckets.size();
    words[head::total_bytes] = total;
    // Bounds are stored as raw 8-byte doubles at kBucketsAt.
    std::memcpy(segment->base_ + head::kBucketsAt, buckets.data(), buckets.size() * 8);
    // create also passes its own header through adopt, so both paths fill the members the same
    // way.
    if (auto adopted = segment->adopt(segment->base_, total); !adopted) {
        return std::unexpected("metrics segment: " + adopted.error());
    }
    return segment;
}

std::expected<void, std::string> Segment::adopt(std::byte* base, std::size_t size) {
    const auto* words = reinterpret_cast<const std::uint64_t*>(base);
    if (words[head::magic] != kSegmentMagic) return std::unexpected(std::string("not one"));
    if (words[head::version] != kSegmentVersion)
        return std::unexpected(std::string("made by another version"));
    // A mapping longer than the header says is accepted, but only total_bytes of it is used from
    // here on.
    if (words[head::total_bytes] > size) return std::unexpected(std::string("cut short"));
    size = words[head::total_bytes];
    cells_ = words[head::cell_count];
    cell_bytes_ = words[head::cell_bytes];
    cells_offset_ = words[head::cells_offset];
    route_capacity_ = words[head::route_capacity];
    routes_offset_ = words[head::routes_offset];
    arena_bytes_ = words[head::arena_bytes];
    arena_offset_ = words[head::arena_offset];
    request_capacity_ = words[head::request_capacity];
    requests_offset_ = words[head::requests_offset];
    histogram_capacity_ = words[head::histogram_capacity];
    histograms_offset_ = words[head::histograms_offset];
    bucket_count_ = words[head::bucket_count];
    if (bucket_count_ > kMaxBuckets) return std::unexpected(std::string("too many buckets"));
    // The count was checked against kMaxBuckets just above, so the copy stays within buckets_.
    std::memcpy(buckets_.data(), base + head::kBucketsAt, bucket_count_ * 8);
    if (auto checked = check_buckets(buckets()); !checked) return std::unexpected(checked.error());
    // The same words per entry that create computes; compared below with the stored entry size.
    histogram_words_ = 2 + bucket_count_ + 1;
    // Each region must start past the header before it and end inside its cell or the mapping,
    // with every product checked by fits without overflow.
    const bool sane =
        cells_ >= 1 && cells_ <= kMaxCells && std::has_single_bit(request_capacity_) &&
        std::has_single_bit(histogram_capacity_) && request_capacity_ <= kMaxTable &&
        histogram_capacity_ <= kMaxTable &&
        words[head::histogram_entry_bytes] == histogram_words_ * 8 && cell_bytes_ % 8 == 0 &&
        requests_offset_ >= cell::header_words * 8 &&
        fits(requests_offset_, request_capacity_, 16, cell_bytes_) &&
        histograms_offset_ >= requests_offset_ + request_capacity_ * 16 &&
        fits(histograms_offset_, histogram_capacity_, histogram_words_ * 8, cell_bytes_) &&
        cells_offset_ >= kHeaderBytes && fits(cells_offset_, cells_, cell_bytes_, size) &&
        routes_offset_ >= kHeaderBytes && fits(routes_offset_, route_capacity_, 8, size) &&
        arena_offset_ >= kHeaderBytes && fits(arena_offset_, arena_bytes_, 1, size);
    if (!sane) return std::unexpected(std::string("its layout does not fit"));
    return {};
}

std::size_t Segment::route_entries() const noexcept {
    // intern_route bumps route_count before checking the capacity, so the count can exceed it and
    // is clamped here.
    return std::min<std::size_t>(header(head::route_count), route_capacity_);
}

bool Segment::route(std::size_t i, std::string_view& text) const noexcept {
    // Bit 0 marks a published entry, the bits above it hold the length masked by kMaxRouteBytes,
    // and bits 24 and up hold the arena offset.
    auto* entries = reinterpret_cast<std::uint64_t*>(base_ + routes_offset_);
    const std::uint64_t entry =
        std::atomic_ref<std::uint64_t>(entries[i]).load(std::memory_order_acquire);
    // An entry reserved but not yet published still reads as 0 and is reported as absent.
    if ((entry & 1) == 0) return false;
    const std::size_t offset = entry >> 24;
    const std::size_t length = (entry >> 1) & kMaxRouteBytes;
    // Offset and length are checked against the arena without overflow before the view is made.
    if (offset > arena_bytes_ || length > arena_bytes_ - offset) return false;
    text = {reinterpret_cast<const char*>(base_ + arena_offset_ + offset), length};
    return true;
}

// Returns the existing entry with equal text, else appends one; two processes interning the same
// new text at once may each add an entry, which the exposition merges by text.
std::optional<std::size_t> Segment::intern_route(std::string_view text) noexcept {
    for (std::size_t i = 0, n = route_entries(); i < n; ++i) {
        std::string_view seen;
        if (route(i, seen) && seen == text) return i;
    }
    // Over-long text is refused before anything is reserved.
    if (text.size() > kMaxRouteBytes) return std::nullopt;
    // The index is reserved first and never returned, so a failed append leaves an entry that is
    // never published and always reads as absent.
    const std::size_t i = header_ref(head::route_count).fetch_add(1, std::memory_order_relaxed);
    if (i >= route_capacity_) return std::nullopt;
    // Arena space is reserved the same way and is not given back if the text does not fit.
    const std::size_t offset =
        header_ref(head::arena_used).fetch_add(text.size(), std::memory_order_relaxed);
    if (offset > arena_bytes_ || text.size() > arena_bytes_ - offset) return std::nullopt;
    if (!text.empty()) std::memcpy(base_ + arena_offset_ + offset, text.data(), text.size());
    auto* entries = reinterpret_cast<std::uint64_t*>(base_ + routes_offset_);
    // Published with release after the text is copied, pairing with the acquire load in route().
    std::atomic_ref<std::uint64_t>(entries[i])
        .store((static_cast<std::uint64_t>(offset) << 24) | (text.size() << 1) | 1,
               std::memory_order_release);
    return i;
}

// Names sit in fixed-size fields that need not end in a NUL, so strnlen caps the length at
// kCauseNameBytes.
std::string_view Segment::cause_name(std::size_t i) const noexcept {
    const auto* name =
        reinterpret_cast<const char*>(base_ + head::kCausesAt + i * head::kCauseBytes);
    return {name, ::strnlen(name, kCauseNameBytes)};
}

std::uint64_t Segment::cause_count(std::size_t i) const noexcept {
    // The count word follows the name in each kCauseBytes slot.
    auto* count = reinterpret_cast<std::uint64_t*>(base_ + head::kCausesAt + i * head::kCauseBytes +
                                                   kCauseNameBytes);
    return load(*count);
}

// Linear probing: a slot already holding key is returned, and an empty slot is claimed by
// compare-exchange.
std::uint64_t* find_series(std::uint64_t* table, std::size_t capacity, std::size_t words,
                           std::uint64_t key) noexcept {
    const std::size_t mask = capacity - 1;
    // Multiplies the key by a constant and keeps the bits from 40 up, masked to the table size.
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & mask;
    // A table smaller than kMaxProbes is probed exactly once through.
    const std::size_t probes = std::min(capacity, kMaxProbes);
    for (std::size_t n = 0; n < probes; ++n, i = (i + 1) & mask) {
        std::uint64_t* entry = table + i * words;
        std::atomic_ref<std::uint64_t> slot(*entry);
        std::uint64_t seen = slot.load(std::memory_order_relaxed);
        if (seen == key) return entry;
        if (seen == 0) {
            // A failed exchange leaves the winner's key in seen; if it is the same key the entry
            // is shared, otherwise probing goes on.
            if (slot.compare_exchange_strong(seen, key, std::memory_order_relaxed) || seen == key)
                return entry;
        }
    }
    // No slot within the probe limit; request_ended counts this as an overflow.
    return nullptr;
}

}  // namespace quarn::metrics
