// kb_Lock / kb_unLock: test-and-set of one bit of a shared lock word, safe against the word beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tqcam/kernels.h"

namespace {

// Checks the bit lock first alone, then under contention. kb_Lock answers the previous state of
// the bit, so 0 means the caller now owns it and 1 means try again, which is how the worker
// threads spin on it.
TEST(BitLock, SetReportsTheOldBitAndUnlockClearsIt) {
    alignas(8) uint32_t word[2] = {0, 0};
    EXPECT_EQ(kb_Lock(word, 2), 0);
    EXPECT_EQ(word[0], 4u);
    EXPECT_EQ(kb_Lock(word, 2), 1);
    kb_unLock(word, 2);
    EXPECT_EQ(word[0], 0u);
    EXPECT_EQ(kb_Lock(word, 37), 0) << "bit 37 lies in the second 32-bit word";
    EXPECT_EQ(word[1], 1u << 5);
    kb_unLock(word, 37);
    EXPECT_EQ(word[1], 0u);
    EXPECT_EQ(kb_Lock(word, -1), 1) << "a negative bit is never taken";
    EXPECT_EQ(word[0], 0u);
}

TEST(BitLock, TwoThreadsKeepACounterExactWhileAThirdChangesTheOtherHalf) {
    alignas(8) uint32_t word[2] = {0, 0}; // one 64-bit lock word: bit 2 in the low half
    // A plain long on purpose: if two workers ever held the bit together, additions could get lost
    // and the total would fall short.
    long counter = 0;
    constexpr int kCycles = 1000000;
    std::atomic<bool> go{false};
    auto worker = [&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < kCycles; ++i) {
            while (kb_Lock(word, 2))
                std::this_thread::yield();
            ++counter;
            kb_unLock(word, 2);
        }
    };
    std::thread a(worker), b(worker);
    std::thread other([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < kCycles; ++i)
            std::atomic_ref<uint32_t>(word[1]).fetch_add(1);
    });
    go = true;
    a.join();
    b.join();
    other.join();
    EXPECT_EQ(counter, 2L * kCycles);
    EXPECT_EQ(word[0], 0u);
    // A lock that rewrote all 64 bits without atomicity could overwrite some of these additions.
    EXPECT_EQ(word[1], static_cast<uint32_t>(kCycles));
}

} // namespace
