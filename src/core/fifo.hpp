/*
 * Keeps items in one array used as a ring: head_ is the oldest slot and item i sits at (head_ + i)
 * & (capacity_ - 1), which equals the modulo only because capacity_ stays zero or a power of two.
 * emplace_back builds in the slot after the last, pop_front destroys the oldest and steps head_
 * round, and grow doubles the array, moving items across in order so they start again at slot 0.
 * Slots past size_ hold no live object, so the destructor destroys only live items before freeing
 * the raw memory.
 */
#pragma once

// A first-in first-out queue for the request path. std::deque allocates its map and a first
// 512-byte block when it is constructed, even if nothing is ever queued; every request
// builds several queues (channels, pending sends, waiting receives), most of which hold
// one item or none. This one allocates nothing until the first push, then grows a ring of
// power-of-two capacity.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace quarn::core {

template <class T>
class Fifo {
public:
    Fifo() noexcept = default;
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    Fifo(Fifo&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)),
          head_(std::exchange(other.head_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    Fifo& operator=(Fifo&& other) noexcept {
        if (this != &other) {
            // The old contents move into `gone` and die with it at the end of this block; the swap
            // then gives this queue other's items and leaves other empty.
            Fifo gone(std::move(*this));
            swap(other);
        }
        return *this;
    }
    ~Fifo() {
        clear();
        ::operator delete(slots_, std::align_val_t{alignof(T)});
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    T& front() noexcept { return slots_[head_]; }
    const T& front() const noexcept { return slots_[head_]; }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == capacity_) grow();
        // Example: capacity 8, head_ 6 and size_ 3 put the new item in slot (6 + 3) & 7 = 1.
        T* slot = slots_ + ((head_ + size_) & (capacity_ - 1));
        ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
        ++size_;
        return *slot;
    }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    void push_back(const T& value) { emplace_back(value); }

    void pop_front() noexcept {
        std::destroy_at(slots_ + head_);
        head_ = (head_ + 1) & (capacity_ - 1);
        // An emptied queue restarts at slot 0.
        if (--size_ == 0) head_ = 0;
    }

    void clear() noexcept {
        while (size_ != 0)
            pop_front();
    }

    void swap(Fifo& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

    // Oldest first.
    template <class Ref, class Owner>
    class Iterator {
    public:
        Iterator(Owner* q, std::size_t i) noexcept : q_(q), i_(i) {}
        // Iterators hold a logical index, so comparing indices is enough, and begin and end span 0
        // to size_.
        Ref operator*() const noexcept { return q_->slots_[(q_->head_ + i_) & (q_->capacity_ - 1)]; }
        Iterator& operator++() noexcept {
            ++i_;
            return *this;
        }
        bool operator==(const Iterator& o) const noexcept { return i_ == o.i_; }

    private:
        Owner* q_;
        std::size_t i_;
    };
    using iterator = Iterator<T&, Fifo>;
    using const_iterator = Iterator<const T&, const Fifo>;
    iterator begin() noexcept { return {this, 0}; }
    iterator end() noexcept { return {this, size_}; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size_}; }

private:
    void grow() {
        // Items are moved one by one, each source destroyed straight after; a throwing move would
        // leave the queue split between the old array and the new.
        static_assert(std::is_nothrow_move_constructible_v<T>);
        // Four slots first, then 8, 16 and so on, so the power-of-two rule holds.
        const std::size_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;
        T* slots = static_cast<T*>(::operator new(sizeof(T) * capacity, std::align_val_t{alignof(T)}));
        for (std::size_t i = 0; i < size_; ++i) {
            T* from = slots_ + ((head_ + i) & (capacity_ - 1));
            ::new (static_cast<void*>(slots + i)) T(std::move(*from));
            std::destroy_at(from);
        }
        ::operator delete(slots_, std::align_val_t{alignof(T)});
        slots_ = slots;
        capacity_ = capacity;
        head_ = 0;
    }

    T* slots_ = nullptr;
    std::size_t capacity_ = 0;  // zero or a power of two
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

template <class T>
void swap(Fifo<T>& a, Fifo<T>& b) noexcept {
    a.swap(b);
}

}  // namespace quarn::core
