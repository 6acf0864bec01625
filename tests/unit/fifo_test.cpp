// The first-in first-out queue of the stack's connections: order kept across
// the points where it reuses or trims its storage, and what an element holds
// let go of when it leaves.
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "common/fifo.hpp"

namespace {

using qm::Fifo;

// Bursts of pushes and pops of several shapes, checked against a deque: runs
// that empty the queue, runs that never do (the read part is dropped as it
// grows), and a clear in the middle.
TEST(Fifo, KeepsOrderWhateverThePatternOfPushesAndPops) {
    struct Burst {
        int push;
        int pop;
    };
    const Burst bursts[] = {{1, 1}, {5, 3},   {40, 30}, {3, 15}, {100, 99}, {7, 0},
                            {0, 5}, {64, 60}, {1, 5},   {33, 33}, {200, 170}};
    Fifo<int> fifo;
    std::deque<int> model;
    int next = 0;
    for (int round = 0; round < 3; ++round) {
        for (const auto& b : bursts) {
            for (int i = 0; i < b.push; ++i) {
                fifo.push_back(next);
                model.push_back(next++);
            }
            for (int i = 0; i < b.pop && !model.empty(); ++i) {
                ASSERT_EQ(fifo.front(), model.front());
                fifo.pop_front();
                model.pop_front();
            }
            ASSERT_EQ(fifo.size(), model.size());
            ASSERT_EQ(fifo.empty(), model.empty());
            ASSERT_TRUE(std::equal(fifo.begin(), fifo.end(), model.begin(), model.end()));
        }
        if (round == 1) {
            fifo.clear();
            model.clear();
            EXPECT_TRUE(fifo.empty());
        }
    }
}

// A popped element is gone at once, not when its slot is reused: a buffer
// it held goes back at once.
TEST(Fifo, APoppedElementLetsGoOfWhatItHeld) {
    auto buffer = std::make_shared<int>(7);
    Fifo<std::shared_ptr<int>> fifo;
    fifo.push_back(buffer);
    fifo.push_back(std::make_shared<int>(8));
    ASSERT_EQ(buffer.use_count(), 2);
    fifo.pop_front();
    EXPECT_EQ(buffer.use_count(), 1);
    EXPECT_EQ(*fifo.front(), 8);
}

}  // namespace
