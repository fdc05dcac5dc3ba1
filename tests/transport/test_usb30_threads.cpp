// Simulated USB 3.0 cameras driven from two threads at once: every framed command takes an id of its own,
// each camera answers only its own requests, and a second open of a camera in use loses no reply.
#include <atomic>
#include <set>
#include <thread>

#include "usb30_fixture.h"

namespace usb30test {
namespace {

TEST_F(Usb30Test, TwoCamerasOnTwoThreads) {
    std::shared_ptr<Usb30Camera> cameras[2];
    const int devs[2] = {Usb30Camera::add(Usb30CameraConfig::kd2c(0x13380082), &cameras[0]),
                         Usb30Camera::add(Usb30CameraConfig::kd2c(0x13380083), &cameras[1])};
    Opened a(tqsim::usb_id(devs[0])), b(tqsim::usb_id(devs[1]));
    ASSERT_TRUE(a && b);
    Opened* opened[2] = {&a, &b};
    for (auto& c : cameras)
        c->clear_commands();
    const uint16_t first_id = req_id.load();
    constexpr int kRounds = 150;
    int failures[2] = {0, 0};
    auto drive = [&](int i) {
        _DEVICE* h = opened[i]->h;
        for (int r = 0; r < kRounds; ++r) {
            uint32_t serial = 0;
            const uint8_t value[2] = {static_cast<uint8_t>(r), static_cast<uint8_t>(i)};
            uint8_t back[2] = {};
            failures[i] += kvReadQletUSB30(h, 0x4858, &serial) != 0 || serial != 0x13380082u + i;
            failures[i] += WriteSPI(h, 20, value, 2, kSpiFpga, kFormatNone) != 0;
            failures[i] +=
                ReadSPI(h, 20, back, 2, kSpiFpga, kFormatNone) != 0 || back[0] != value[0] || back[1] != value[1];
        }
    };
    std::thread t0(drive, 0), t1(drive, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);

    std::set<uint16_t> ids;
    size_t framed = 0;
    for (auto& c : cameras)
        for (const Command& x : c->commands()) {
            EXPECT_TRUE(x.framed);
            ids.insert(x.id);
            ++framed;
        }
    EXPECT_EQ(ids.size(), framed) << "one id per command";
    EXPECT_EQ(static_cast<uint16_t>(req_id.load() - first_id), framed) << "every id reached a camera";
}

// A camera open in this process lends a second open its USB handle, and so its command endpoints: the second
// open's requests, its ready poll among them, take turns with the first handle's exchanges, and neither reads
// the other's reply (which would fail both commands, and the open).
TEST_F(Usb30Test, SecondOpenBesideTheFirstHandlesExchanges) {
    std::shared_ptr<Usb30Camera> camera;
    const int dev = Usb30Camera::add(Usb30CameraConfig::kd2c(0x13380082), &camera);
    Opened first(tqsim::usb_id(dev));
    ASSERT_TRUE(first);
    camera->set_ready_after(40); // the second open polls for a while
    std::atomic<bool> done{false};
    bool second_opened = false;
    std::thread opener([&] {
        Opened second(tqsim::usb_id(dev));
        second_opened = static_cast<bool>(second);
        done = true;
    });
    int failures = 0, rounds = 0;
    while (!done.load() || rounds == 0) {
        uint32_t serial = 0;
        failures += kvReadQletUSB30(first.h, 0x4858, &serial) != 0 || serial != 0x13380082u;
        ++rounds;
    }
    opener.join();
    EXPECT_TRUE(second_opened);
    EXPECT_EQ(failures, 0) << "of " << rounds << " reads beside the open";
}

} // namespace
} // namespace usb30test
