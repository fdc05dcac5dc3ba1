// The kf bus-speed test's arithmetic and counter check, fed with the simulated camera's test stream.
#include <gtest/gtest.h>

#include <vector>

#include "cmos/kf_busspeed.h"
#include "sim/parts/kf_image_source.h"

namespace {

// Checks the throughput arithmetic on fixed inputs, then runs simulated counter packets through
// KfCounterCheck and compares the error count. errors_after puts the source in test mode before it
// fills a transfer, and one checker sees the transfers in order, so its state carries from each to
// the next.
TEST(KfBusSpeed, ThroughputInWholeMbitPerSecond) {
    struct Case {
        uint64_t transfers, packets, bytes;
        uint32_t ms;
        uint32_t mbit;
    } cases[] = {
        {100, 128, 1024, 1000, 104}, // 104.8576
        {1, 128, 1024, 1, 1048},     {1, 128, 1024, 8, 131}, {1, 256, 512, 5, 209},
        {5, 128, 1024, 0, 0},        {1, 1, 512, 1000, 0},
    };
    // The result is bytes x 8 over the time, cut rather than rounded: 128 x 1024 bytes in 5 ms
    // would be 209.7 for 1048576 bits, hence 209. Zero milliseconds gives 0 instead of a division,
    // and 4096 bits in a second is below one Mbit.
    for (const Case& c : cases)
        EXPECT_EQ(kf_throughput(c.transfers, c.packets, c.bytes, c.ms), c.mbit)
            << c.transfers << " x " << c.packets << " x " << c.bytes << " in " << c.ms << " ms";
}

// Transfers of the simulated test stream through the counter check.
int32_t errors_after(tqsim::KfImageSource& source, int transfers, uint32_t packets, uint32_t bytes) {
    tqsim::KfStreamState state;
    state.test = true;
    source.set_state(state);
    KfCounterCheck check;
    std::vector<uint8_t> t(size_t{packets} * bytes);
    for (int k = 0; k < transfers; ++k) {
        source.fill_transfer(t.data(), t.size(), bytes);
        check.transfer(t.data(), packets, bytes);
    }
    return check.errors;
}

TEST(KfBusSpeed, CounterCheckOnTheTestStream) {
    struct Case {
        const char* what;
        std::vector<bool> directions;
        std::vector<uint64_t> drops;
        uint32_t bytes;
        int32_t errors;
    } cases[] = {
        {"clean", {}, {}, 1024, 0},
        {"clean, 512-byte packets", {}, {}, 512, 0},
        {"direction switching", {false, true, true, false, true}, {}, 1024, 0},
        // After the drop, transfer 4 starts at the counter's wrap (0xFFFF, 0): still an up transfer.
        {"one packet dropped", {}, {300}, 1024, 0},
        {"three dropped in one transfer", {}, {300, 310, 320}, 1024, 6},
        {"three dropped, down", {true}, {300, 310, 320}, 512, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tqsim::KfImageSource source;
        source.set_test_directions(c.directions);
        // With 128 packets per transfer, 300, 310 and 320 all fall in the third one (256 to 383),
        // so the three losses meet in a single transfer. One loss there is expected to count as no
        // error.
        for (uint64_t p : c.drops)
            source.drop_test_packet(p);
        EXPECT_EQ(errors_after(source, 8, 128, c.bytes), c.errors);
    }
}

} // namespace
