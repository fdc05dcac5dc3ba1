// A recording SAL handler set for tests of the layer and its callers: each slot logs its call and
// answers a programmed SAL status.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "records/sal_handlers.h"

struct _DEVICE;

namespace saltest {

// Slot numbers of SAL_Handlers.
enum Slot : int {
    kInitialize = 0,
    kEnableSensor,
    kDisableSensor,
    kResetSensor,
    kStartStreaming,
    kStopStreaming,
    kStartAcquisition,
    kStopAcquisition,
    kSetTriggerMode,
    kSetExposure,
    kSetGain,
    kSetDataRate,
    kSoftwareTrigger,
    kSetOffsetX,
    kSetOffsetY,
    kSetWidth,
    kSetHeight,
    kSetDefaultBlackShift,
    kSetSensorSpecificStuff,
    kSetDownsampling,
    kSetPixelBitDepth,
    kUpdateCameraSettings,
    kGetFPS,
    kGetInputState,
    kSetInputInverter,
    kUnused25,
    kSetTriggerSource,
    kSetOutputState,
    kSetOutputInverter,
    kSetOutputSource,
    kSetLEDState,
    kSlots
};

struct Call {
    int slot;
    std::vector<double> args; // the arguments after the SAL context (GetFPS: none; SetDownsampling: the four bytes)
    bool operator==(const Call&) const = default;
};

// One recorder is installed at a time (the handlers are plain functions). Its destruction empties the
// slots it filled on a handle that is still open.
class RecordingSal {
  public:
    enum class Fill {
        Sensor,    // slots 0-7 and 9-22: a later binding leaves them, the digital-I/O slots stay real
        All,       // every slot but 25
        DigitalIo, // slots 8, 23, 24, 26-30 only
    };
    RecordingSal();
    ~RecordingSal();
    RecordingSal(const RecordingSal&) = delete;
    RecordingSal& operator=(const RecordingSal&) = delete;

    // Writes the recording handlers into the handle's slots. With `real_streaming`, StartStreaming and
    // StopStreaming also send the controller's streaming requests (a programmed failure still wins).
    void install(_DEVICE* h, Fill fill = Fill::Sensor, bool real_streaming = false);
    void answer(int slot, int status); // the SAL status (GetInputState: the level) the slot answers
    void fps(float now, float max);    // what GetFPS writes
    std::vector<Call> calls();
    std::vector<int> slots(); // the slots called, in order
    void clear();

    // Used by the handlers.
    static int record(int slot, std::vector<double> args);
    static void read_fps(float* now, float* max);
    static bool real_streaming();

  private:
    std::mutex m_;
    std::vector<Call> calls_;
    int answers_[kSlots] = {};
    float fps_now_ = 0, fps_max_ = 0;
    bool real_streaming_ = false;
    _DEVICE* installed_ = nullptr;
    SAL_Handlers filled_{}; // what install() wrote
};

} // namespace saltest
