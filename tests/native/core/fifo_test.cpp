#include "core/runtime/fifo.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>

namespace quarn::core {
namespace {

// Checked against std::deque through a long random mix of pushes and pops, so the ring
// wraps and grows with items at every offset.
TEST(Fifo, AgreesWithDequeThroughWrapsAndGrowth) {
    Fifo<std::string> fifo;
    std::deque<std::string> model;
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; ++step) {
        if (rng() % 3 != 0 || model.empty()) {
            // Long enough to live on the heap: a lost or doubled move shows under ASan.
            std::string item = "item-" + std::to_string(step) + std::string(24, 'x');
            model.push_back(item);
            fifo.push_back(std::move(item));
        } else {
            ASSERT_EQ(fifo.front(), model.front());
            fifo.pop_front();
            model.pop_front();
        }
        ASSERT_EQ(fifo.size(), model.size());
        if (step % 997 == 0) {
            std::size_t i = 0;
            for (const auto& s : fifo)
                ASSERT_EQ(s, model[i++]);
            ASSERT_EQ(i, model.size());
        }
    }
}

TEST(Fifo, SwapMoveAndClearReleaseEverything) {
    auto token = std::make_shared<int>(0);
    Fifo<std::shared_ptr<int>> a, b;
    for (int i = 0; i < 5; ++i)
        a.push_back(token);
    a.pop_front();  // the ring no longer starts at its first slot
    a.swap(b);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.size(), 4u);
    Fifo<std::shared_ptr<int>> c(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(token.use_count(), 5);
    a = std::move(c);
    EXPECT_EQ(a.size(), 4u);
    a.clear();
    EXPECT_EQ(token.use_count(), 1);
    a.push_back(token);  // usable after clear
    EXPECT_EQ(*a.front(), 0);
}

// One item lives inside the queue itself: moving or swapping the queue must move it too.
TEST(Fifo, ASingleItemSurvivesMovesSwapsAndGrowth) {
    auto token = std::make_shared<int>(7);
    Fifo<std::shared_ptr<int>> a, b;
    a.push_back(token);
    a.swap(b);
    ASSERT_TRUE(a.empty());
    ASSERT_EQ(b.size(), 1u);
    Fifo<std::shared_ptr<int>> c(std::move(b));
    EXPECT_TRUE(b.empty());
    b.push_back(token);  // the moved-from queue is usable
    a = std::move(c);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(*a.front(), 7);
    a.swap(b);  // one item on each side
    EXPECT_EQ(a.front(), token);
    EXPECT_EQ(b.front(), token);
    for (int i = 0; i < 3; ++i)
        a.push_back(std::make_shared<int>(i));  // grows out of the inline slot
    EXPECT_EQ(a.front(), token);
    a.pop_front();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(*a.front(), i);
        a.pop_front();
    }
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(token.use_count(), 2);  // b's copy
    b.clear();
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace quarn::core
