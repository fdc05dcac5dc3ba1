// The simulator at load: the set-up named by TQSIM_SETUP is installed, and TQSIM_WIRELOG gets the
// wire log as text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim/core/script_device.h"

namespace {

// Registers a set-up with one scripted device, then opens that device through plain libusb calls,
// sends it one control read and looks for both steps in the wire log. The registration is a
// namespace-scope object, so its name is known before the test body runs. The run must name this
// set-up in its environment, or the device count of 1 fails.
tqsim::SetupRegistration g_setup("sim-loading-test", [] {
    auto dev = std::make_shared<tqsim::ScriptDevice>();
    dev->reply(0xB4, {0xDA, 0xDE});
    tqsim::add_device(tqsim::ScriptDevice::describe(0x6C3A, 0xA003), dev);
});

TEST(Loading, SetupFromTheEnvironmentAndWireLogFile) {
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1) << "the set-up's device";
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(list[0], &h), 0);
    libusb_free_device_list(list, 1);
    unsigned char buf[2] = {};
    // Value 0x000A and length 2 go low byte first, so the log shows the setup packet as c0 b4 0a
    // 00 00 00 02 00.
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0xB4, 0x000A, 0x0000, buf, 2, 1000), 2);
    libusb_close(h);
    libusb_exit(ctx);

    std::ifstream file(TQSIM_WIRELOG_FILE);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find(" open status=0"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" control setup=c0 b4 0a 00 00 00 02 00 len=2 actual=2 status=0 data=da de"),
              std::string::npos)
        << text.str();
    EXPECT_TRUE(tqsim::install_setup("none"));
    EXPECT_TRUE(tqsim::install_setup("default"));
    EXPECT_FALSE(tqsim::install_setup("no-such-set-up"));
}

} // namespace
