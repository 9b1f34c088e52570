#pragma once

// A first-in first-out queue for the request path. std::deque allocates its map and a first
// 512-byte block when it is constructed, even if nothing is ever queued; every request
// builds several queues (channels, pending sends, waiting receives), most of which hold
// one item or none. This one keeps its first item in place and allocates nothing until a
// second is queued, then grows a ring of power-of-two capacity.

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
    Fifo(Fifo&& other) noexcept { take(other); }
    Fifo& operator=(Fifo&& other) noexcept {
        if (this != &other) {
            clear();
            release();
            take(other);
        }
        return *this;
    }
    ~Fifo() {
        clear();
        release();
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    T& front() noexcept { return slots_[head_]; }
    const T& front() const noexcept { return slots_[head_]; }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == capacity_) grow();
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
        if (--size_ == 0) head_ = 0;
    }

    void clear() noexcept {
        while (size_ != 0)
            pop_front();
    }

    void swap(Fifo& other) noexcept {
        if (this == &other) return;
        Fifo held(std::move(other));
        other = std::move(*this);
        *this = std::move(held);
    }

    // Oldest first.
    template <class Ref, class Owner>
    class Iterator {
    public:
        Iterator(Owner* q, std::size_t i) noexcept : q_(q), i_(i) {}
        Ref operator*() const noexcept {
            return q_->slots_[(q_->head_ + i_) & (q_->capacity_ - 1)];
        }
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
    T* local() noexcept { return std::launder(reinterpret_cast<T*>(local_)); }
    bool is_local() const noexcept { return slots_ == reinterpret_cast<const T*>(local_); }

    // Moves `other`'s items and storage here (this one holds nothing); leaves it empty.
    void take(Fifo& other) noexcept {
        if (other.is_local()) {
            slots_ = local();
            capacity_ = 1;
            if (other.size_ != 0) {
                ::new (static_cast<void*>(slots_)) T(std::move(*other.slots_));
                std::destroy_at(other.slots_);
            }
        } else {
            slots_ = other.slots_;
            capacity_ = other.capacity_;
        }
        head_ = other.head_;
        size_ = other.size_;
        other.slots_ = nullptr;
        other.capacity_ = other.head_ = other.size_ = 0;
    }

    void release() noexcept {
        if (slots_ != nullptr && !is_local())
            ::operator delete (slots_, std::align_val_t{alignof(T)});
        slots_ = nullptr;
        capacity_ = 0;
        head_ = 0;
    }

    void grow() {
        static_assert(std::is_nothrow_move_constructible_v<T>);
        if (capacity_ == 0) {
            slots_ = local();
            capacity_ = 1;
            head_ = 0;
            return;
        }
        const std::size_t capacity = capacity_ == 1 ? 4 : capacity_ * 2;
        T* slots =
            static_cast<T*>(::operator new (sizeof(T) * capacity, std::align_val_t{alignof(T)}));
        for (std::size_t i = 0; i < size_; ++i) {
            T* from = slots_ + ((head_ + i) & (capacity_ - 1));
            ::new (static_cast<void*>(slots + i)) T(std::move(*from));
            std::destroy_at(from);
        }
        if (!is_local()) ::operator delete (slots_, std::align_val_t{alignof(T)});
        slots_ = slots;
        capacity_ = capacity;
        head_ = 0;
    }

    alignas(T) unsigned char local_[sizeof(T)];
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
