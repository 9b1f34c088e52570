#pragma once

// A first-in-first-out ring over a vector: storage is reserved up front and only grows
// when full, which std::deque cannot promise.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace quarn::queue {

template <class T>
class Ring {
public:
    Ring() = default;
    explicit Ring(std::size_t room) : slots_(room) {}

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t room() const noexcept { return slots_.size(); }

    // Index 0 is the oldest element.
    T& operator[](std::size_t i) noexcept { return slots_[wrap(head_ + i)]; }
    const T& operator[](std::size_t i) const noexcept { return slots_[wrap(head_ + i)]; }
    T& front() noexcept { return (*this)[0]; }
    const T& front() const noexcept { return (*this)[0]; }

    void push_back(T value) {
        if (size_ == slots_.size()) grow();
        slots_[wrap(head_ + size_)] = std::move(value);
        ++size_;
    }

    T pop_front() {
        T out = std::move(slots_[head_]);
        slots_[head_] = T{};  // release what the moved-from slot still holds
        head_ = wrap(head_ + 1);
        --size_;
        return out;
    }

    // Removes element i, keeping the order of the others.
    T erase(std::size_t i) {
        T out = std::move((*this)[i]);
        for (std::size_t k = i; k + 1 < size_; ++k)
            (*this)[k] = std::move((*this)[k + 1]);
        (*this)[size_ - 1] = T{};
        --size_;
        return out;
    }

private:
    std::size_t wrap(std::size_t i) const noexcept {
        return i >= slots_.size() ? i - slots_.size() : i;
    }

    void grow() {
        std::vector<T> bigger(std::max<std::size_t>(8, slots_.size() * 2));
        for (std::size_t i = 0; i < size_; ++i)
            bigger[i] = std::move((*this)[i]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace quarn::queue
