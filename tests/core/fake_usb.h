// A fake USB transport installed through the enumeration seam: cameras with chosen ids, serials,
// model codes and user ids, failure switches, and a log of the sensor calls made on close.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FakeUsbCamera {
    uint16_t id;
    uint32_t serial;
    std::string model; // four characters
    std::string user_id;
    int failing_opens = 0;    // opens that fail before one succeeds
    bool fail_serial = false; // the serial-number register cannot be read
    uint32_t variant = 3;     // USB 2.0 hardware variant (the descriptor's release number)
};

class FakeUsb {
  public:
    // Installs fakes for USB 2.0 and USB 3.0; the destructor restores the built-in transports.
    FakeUsb(std::vector<FakeUsbCamera> usb20, std::vector<FakeUsbCamera> usb30);
    ~FakeUsb();
    FakeUsb(const FakeUsb&) = delete;
    FakeUsb& operator=(const FakeUsb&) = delete;

    // "DisableSensor 2", "DisableSensor 16", "DisableDevice 16" in call order.
    static std::vector<std::string>& calls();
    // Open transport contexts not yet closed.
    static int open_contexts();
    // The camera answers as gone (or attached again) from now on.
    static void set_unplugged(uint32_t serial, bool unplugged);
};
