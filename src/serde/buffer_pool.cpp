/*
 * Lends byte vectors out of four size-class free lists and takes them back. acquire_with_capacity
 * picks a class, pops an idle vector or reserves a new one, and wraps it in a PooledBuffer that
 * holds a shared pointer to the pool. When that wrapper is destroyed or assigned over, give_back
 * passes the vector to release. release clears it and keeps it unless its list already holds
 * kMaxIdlePerClass.
 */
#include "serde/buffer_pool.hpp"

#include <new>
#include <utility>

namespace quarn::serde {

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
        // The buffer held before is returned first, so assigning over a loaned buffer does not
        // lose it; `other` is left without a pool and returns nothing later.
        give_back();
        buffer_ = std::move(other.buffer_);
        class_ = other.class_;
        pool_ = std::move(other.pool_);
    }
    return *this;
}

PooledBuffer::~PooledBuffer() {
    give_back();
}

void PooledBuffer::give_back() noexcept {
    if (!pool_) return;
    // Taking the reference out first makes a second give_back a no-op.
    std::shared_ptr<BufferPool> pool = std::move(pool_);
    pool->release(std::move(buffer_), class_);
    buffer_ = {};
}

// Picks the first class whose capacity covers n, else the largest: n = 5000 gives class 1 (16384),
// n = 0 gives class 0, and n = 1,000,000 gives class 3.
std::size_t BufferPool::class_for(std::size_t n) noexcept {
    for (std::size_t c = 0; c + 1 < kClasses; ++c) {
        if (n <= kClassCapacity[c]) return c;
    }
    return kClasses - 1;
}

PooledBuffer BufferPool::acquire_with_capacity(std::size_t n) {
    const std::size_t cls = class_for(n);
    std::vector<std::uint8_t> buffer;
    bool reused = false;
    {
        FreeList& list = lists_[cls];
        std::lock_guard lock(list.mutex);
        if (!list.buffers.empty()) {
            buffer = std::move(list.buffers.front());
            list.buffers.pop_front();
            reused = true;
        }
    }
    // Allocate outside the lock; a reused vector keeps the capacity it grew to.
    if (!reused) buffer.reserve(kClassCapacity[cls]);
    return PooledBuffer(std::move(buffer), cls, shared_from_this());
}

void BufferPool::release(std::vector<std::uint8_t> buffer, std::size_t size_class) noexcept {
    if (size_class >= kClasses) return;
    // clear keeps the capacity, so the next borrower reuses the allocation.
    buffer.clear();
    FreeList& list = lists_[size_class];
    std::lock_guard lock(list.mutex);
    if (list.buffers.size() >= kMaxIdlePerClass) return;  // freed after the unlock
    try {
        list.buffers.push_back(std::move(buffer));
    } catch (const std::bad_alloc&) {
        // Losing a spare buffer is harmless.
    }
}

std::size_t BufferPool::pool_size() const {
    std::size_t total = 0;
    for (const FreeList& list : lists_) {
        std::lock_guard lock(list.mutex);
        total += list.buffers.size();
    }
    return total;
}

}  // namespace quarn::serde
