// The simulated kg CCD camera: a USB 3.0 camera whose link board carries the CCD device address space
// (control lines and fields, AFE registers, AFE block slots, TG steps and pattern words), a status read
// that reports the programs the camera still holds, and FPGA register 4's trigger-ready bit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/models/usb30_camera.h"
#include "sim/parts/ccd_address_space.h"

namespace tqsim {

class KgCamera {
  public:
    static constexpr uint16_t kTriggerRegister = 4;
    static constexpr uint16_t kTriggerReady = 0x80;
    static constexpr uint32_t kProgramEnd = 0x20000; // value word bit of a program's last step

    // Plugs in a USB 3.0 camera of this configuration (its model code chooses how the library opens it)
    // and gives it the kg personality. Ready for a software trigger.
    static std::shared_ptr<KgCamera> add(const Usb30CameraConfig& config);
    explicit KgCamera(std::shared_ptr<Usb30Camera> usb);
    ~KgCamera();

    Usb30Camera& usb() { return *usb_; }
    int device() const { return device_; } // the simulator id (tqsim::remove), -1 when not plugged in by add()
    // Runs `fn` on the address space under the camera's lock; `space()` is a copy.
    void with(const std::function<void(CcdAddressSpace&)>& fn);
    CcdAddressSpace space();

    // Status byte 0, whose low nibble counts the programs held: scripted (0-255), or -1 to report the
    // programs uploaded and not yet taken up (the default).
    void set_held(int status);
    int held();
    // The camera takes up the oldest held program (as it does at the start of a frame).
    void frame_sent();
    int programs();       // programs uploaded (a step with the end bit closes one)
    int overwrites();     // step writes over a program the camera still held (counted, not refused)
    int frames();         // link frames seen
    int unknown_frames(); // link frames that decode as no device write
    void set_trigger_ready(bool ready);

  private:
    struct State;
    std::shared_ptr<Usb30Camera> usb_;
    std::shared_ptr<State> state_;
    int device_ = -1;
};

} // namespace tqsim
