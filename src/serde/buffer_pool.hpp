/*
 * Declares a pool of byte vectors sorted into size classes, and the move-only handle that lends
 * them out. Outside code can make a BufferPool only through create(), so it sits in a shared_ptr
 * and acquire can give each PooledBuffer a shared_from_this reference. That reference keeps the
 * pool alive while any buffer is out. A PooledBuffer records its class, so the vector goes back to
 * the list it came from, whatever capacity it has grown to meanwhile.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace quarn::serde {

class BufferPool;

// A byte vector on loan from a pool; going out of scope returns it.
class PooledBuffer {
public:
    PooledBuffer() = default;
    PooledBuffer(std::vector<std::uint8_t> buffer, std::size_t size_class,
                 std::shared_ptr<BufferPool> pool)
        : buffer_(std::move(buffer)), class_(size_class), pool_(std::move(pool)) {}
    PooledBuffer(PooledBuffer&&) noexcept = default;
    PooledBuffer& operator=(PooledBuffer&& other) noexcept;
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    ~PooledBuffer();

    std::vector<std::uint8_t>& bytes() noexcept { return buffer_; }
    const std::vector<std::uint8_t>& bytes() const noexcept { return buffer_; }
    const std::uint8_t* data() const noexcept { return buffer_.data(); }
    std::size_t size() const noexcept { return buffer_.size(); }
    std::size_t size_class() const noexcept { return class_; }

private:
    void give_back() noexcept;

    std::vector<std::uint8_t> buffer_;
    std::size_t class_ = 0;
    std::shared_ptr<BufferPool> pool_;
};

class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    static constexpr std::size_t kClasses = 4;
    // With every list full, the reserved capacities alone come to 64 × (4096 + 16384 + 65536 +
    // 262144) = 22,282,240 idle bytes.
    static constexpr std::size_t kMaxIdlePerClass = 64;
    static constexpr std::array<std::size_t, kClasses> kClassCapacity = {4096, 16384, 65536,
                                                                         262144};

    static std::shared_ptr<BufferPool> create() {
        return std::shared_ptr<BufferPool>(new BufferPool());
    }

    PooledBuffer acquire_with_capacity(std::size_t n);
    PooledBuffer acquire() { return acquire_with_capacity(4096); }
    void release(std::vector<std::uint8_t> buffer, std::size_t size_class) noexcept;
    std::size_t pool_size() const;

    static std::size_t class_for(std::size_t n) noexcept;

private:
    BufferPool() = default;
    struct FreeList {
        // This is mutable so that the const pool_size can lock it.
        mutable std::mutex mutex;
        std::deque<std::vector<std::uint8_t>> buffers;
    };
    std::array<FreeList, kClasses> lists_;
};

}  // namespace quarn::serde
