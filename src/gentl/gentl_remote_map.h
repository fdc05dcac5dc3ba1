// The remote-device register map: one constant table of every camera register the remote-device port serves,
// with what stands behind each address, and the read and write that serve it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gentl {

struct DEV_Record;

// How the device description file declares a register.
enum class RegisterType : uint8_t {
    Unsigned, // IntReg, unsigned, 4 bytes
    Signed,   // IntReg, signed, 4 bytes
    Float,    // FloatReg, 4 bytes
    String,   // StringReg, 32 or 48 bytes
};

enum class RegisterAccess : uint8_t { RO, WO, RW, Undeclared };

// What serves an address in one direction.
enum class RegisterOp : uint8_t {
    None,      // not served: 100
    Int,       // tqGetParamInt / tqSetParamInt of `param`
    Float,     // tqGetParamFloat / tqSetParamFloat of `param`
    String,    // tqGetParamString / tqSetParamString of `param`
    Cache,     // a 32-bit value kept in the device record, never sent to the camera
    Handler,   // a feature handler
    Increment, // tqGetParamInt of `param`, an increment of the region (":inc"), never answered as 0
};

// Values of the device record behind the cached registers.
enum class Cached : uint8_t {
    None,
    TemperatureSelector,
    WidthMax,
    HeightMax,
    AcquisitionMode,
    ExposureMode,
    TriggerActivation,
    LineMode,
    LineInverter,
    LineFormat,
    GainSelector,
    AcquisitionTimeout,
    CcmSelector,
};

// Feature handlers: the registers whose GenICam meaning differs from one API parameter.
enum class Feature : uint8_t {
    None,
    VendorName,
    ModelName,
    ManufacturerInfo,
    FirmwareVersion,
    DeviceId,
    Temperature,
    PayloadSize,
    PixelFormat,
    Binning,
    Skipping,
    TriggerSelector,
    TriggerMode,
    TriggerSource,
    TriggerSoftware,
    BalanceWhiteAuto,
    UserOutputValue,
    ColorMatrixValue,
    TLParamsLocked,
    StartAcquisition,
    StopAcquisition,
    DeviceReset,
    LineSelector,             // "gpo_selector" counts outputs from 1, LineSelector counts lines from 0
    LineSource,               // the description's entries against the "gpo_mode" values of the same meaning
    BadpixelCorrectionLocked, // 1 while "bpc" takes no write: the camera has no bad-pixel list
};

struct RemoteRegister {
    uint32_t address;
    const char* name;     // the register's name in the device description file; "" where none declares it
    const char* log_name; // the name its READ_PORT / WRITE_PORT lines print
    RegisterType type;
    uint32_t length; // bytes: 4, or 32 / 48 for strings
    RegisterAccess access;
    RegisterOp read;
    RegisterOp write;
    const char* param; // API parameter name of Int, Float and String ops
    Cached cache;
    Feature feature;
};

// Device-reset register: served for writes, declared by no camera section.
constexpr uint32_t kDeviceResetAddress = 0x111000;
// Every remote register address lies below this; module-port addresses are smaller still.
constexpr uint64_t kRegisterAddressLimit = 0x400000;
// Acquisition time-out range the description declares, in milliseconds.
constexpr int32_t kAcquisitionTimeoutMax = 1000000;
// Elements of the colour-correction matrix ("ccMTX00" to "ccMTX33").
constexpr int32_t kColourMatrixElements = 16;
// The step an increment register answers where the camera interface reports none: the kd models that report 0
// take widths and offsets in multiples of 4.
constexpr int32_t kRegionStep = 4;

namespace remote_rows {

constexpr RegisterOp api_op(RegisterType type) {
    return type == RegisterType::Float    ? RegisterOp::Float
           : type == RegisterType::String ? RegisterOp::String
                                          : RegisterOp::Int;
}

// A value register that reads and writes one API parameter.
constexpr RemoteRegister param(uint32_t address, const char* name, RegisterType type, RegisterAccess access,
                               const char* parameter) {
    return {address,
            name,
            name,
            type,
            4,
            access,
            access == RegisterAccess::WO ? RegisterOp::None : api_op(type),
            access == RegisterAccess::RO ? RegisterOp::None : api_op(type),
            parameter,
            Cached::None,
            Feature::None};
}

// A minimum or maximum register: declared read-write, served for reads only.
constexpr RemoteRegister range(uint32_t address, const char* name, RegisterType type, const char* parameter) {
    return {address,          name,      name,         type,         4, RegisterAccess::RW, api_op(type),
            RegisterOp::None, parameter, Cached::None, Feature::None};
}

// An increment register of the region: read-only, its step as the camera reports it.
constexpr RemoteRegister increment(uint32_t address, const char* name, const char* parameter) {
    return {
        address,          name,      name,         RegisterType::Unsigned, 4, RegisterAccess::RO, RegisterOp::Increment,
        RegisterOp::None, parameter, Cached::None, Feature::None};
}

constexpr RemoteRegister cached(uint32_t address, const char* name, RegisterAccess access, Cached cache) {
    return {address,
            name,
            name,
            RegisterType::Unsigned,
            4,
            access,
            RegisterOp::Cache,
            access == RegisterAccess::RO ? RegisterOp::None : RegisterOp::Cache,
            nullptr,
            cache,
            Feature::None};
}

constexpr RemoteRegister feature(uint32_t address, const char* name, RegisterType type, RegisterAccess access,
                                 Feature handler) {
    return {address,
            name,
            name,
            type,
            4,
            access,
            access == RegisterAccess::WO ? RegisterOp::None : RegisterOp::Handler,
            access == RegisterAccess::RO ? RegisterOp::None : RegisterOp::Handler,
            nullptr,
            Cached::None,
            handler};
}

// The identity strings: read-only handlers; their log lines add "Reg" to the name.
constexpr RemoteRegister identity(uint32_t address, const char* name, const char* log_name, uint32_t length,
                                  Feature handler) {
    return {address,
            name,
            log_name,
            RegisterType::String,
            length,
            RegisterAccess::RO,
            RegisterOp::Handler,
            RegisterOp::None,
            nullptr,
            Cached::None,
            handler};
}

using T = RegisterType;
using A = RegisterAccess;

} // namespace remote_rows

// Sorted by address. 112 addresses: the 111 that camera sections declare and the device-reset register.
inline constexpr RemoteRegister kRemoteRegisters[] = {
    remote_rows::identity(0x100800, "DeviceVendorName", "DeviceVendorNameReg", 32, Feature::VendorName),
    remote_rows::identity(0x100900, "DeviceModelName", "DeviceModelNameReg", 32, Feature::ModelName),
    remote_rows::identity(0x101000, "DeviceManufacturerInfo", "DeviceManufacturerInfoReg", 48,
                          Feature::ManufacturerInfo),
    remote_rows::identity(0x101100, "DeviceFirmwareVersion", "DeviceFirmwareVersionReg", 32, Feature::FirmwareVersion),
    remote_rows::identity(0x101200, "DeviceID", "DeviceIDReg", 48, Feature::DeviceId),
    {0x101300, "DeviceUserID", "DeviceUserIDReg", RegisterType::String, 48, RegisterAccess::RW, RegisterOp::String,
     RegisterOp::String, "device_user_id", Cached::None, Feature::None},
    remote_rows::cached(0x101400, "DeviceTemperatureSelectorReg", remote_rows::A::RW, Cached::TemperatureSelector),
    remote_rows::feature(0x101600, "DeviceTemperatureReg", remote_rows::T::Float, remote_rows::A::RO,
                         Feature::Temperature),
    remote_rows::cached(0x101700, "SensorWidthReg", remote_rows::A::RO, Cached::WidthMax),
    remote_rows::cached(0x101800, "SensorHeightReg", remote_rows::A::RO, Cached::HeightMax),
    remote_rows::param(0x102100, "WidthReg", remote_rows::T::Unsigned, remote_rows::A::RW, "width"),
    remote_rows::param(0x102200, "HeightReg", remote_rows::T::Unsigned, remote_rows::A::RW, "height"),
    remote_rows::feature(0x102300, "PixelFormatReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                         Feature::PixelFormat),
    remote_rows::feature(0x102400, "BinningHorizontalReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                         Feature::Binning),
    remote_rows::feature(0x102500, "BinningVerticalReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                         Feature::Binning),
    remote_rows::feature(0x102600, "DecimationHorizontalReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                         Feature::Skipping),
    remote_rows::feature(0x102700, "DecimationVerticalReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                         Feature::Skipping),
    remote_rows::param(0x102800, "OffsetXReg", remote_rows::T::Unsigned, remote_rows::A::RW, "offsetX"),
    remote_rows::param(0x102900, "OffsetYReg", remote_rows::T::Unsigned, remote_rows::A::RW, "offsetY"),
    remote_rows::cached(0x103000, "AcquisitionModeReg", remote_rows::A::RW, Cached::AcquisitionMode),
    remote_rows::feature(0x103100, "AcquisitionStartReg", remote_rows::T::Unsigned, remote_rows::A::WO,
                         Feature::StartAcquisition),
    remote_rows::feature(0x103200, "AcquisitionStopReg", remote_rows::T::Unsigned, remote_rows::A::WO,
                         Feature::StopAcquisition),
    remote_rows::cached(0x103300, "ExposureModeReg", remote_rows::A::RW, Cached::ExposureMode),
    remote_rows::param(0x103400, "ExposureTimeReg", remote_rows::T::Unsigned, remote_rows::A::RW, "exposure"),
    remote_rows::feature(0x103600, "TriggerSelectorReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                         Feature::TriggerSelector),
    remote_rows::feature(0x103700, "TriggerModeReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                         Feature::TriggerMode),
    remote_rows::feature(0x103800, "TriggerSoftwareReg", remote_rows::T::Unsigned, remote_rows::A::WO,
                         Feature::TriggerSoftware),
    remote_rows::feature(0x103900, "TriggerSourceReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                         Feature::TriggerSource),
    remote_rows::cached(0x104000, "TriggerActivationReg", remote_rows::A::RW, Cached::TriggerActivation),
    remote_rows::feature(0x104200, "LineSelectorReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                         Feature::LineSelector),
    remote_rows::cached(0x104300, "LineModeReg", remote_rows::A::RO, Cached::LineMode),
    remote_rows::cached(0x104400, "LineInverterReg", remote_rows::A::RW, Cached::LineInverter),
    remote_rows::param(0x104500, "LineStatusReg", remote_rows::T::Unsigned, remote_rows::A::RO, "gpi_level"),
    remote_rows::feature(0x104700, "LineSourceReg", remote_rows::T::Unsigned, remote_rows::A::RW, Feature::LineSource),
    remote_rows::cached(0x104800, "LineFormatReg", remote_rows::A::RW, Cached::LineFormat),
    remote_rows::param(0x104900, "UserOutputSelectorReg", remote_rows::T::Unsigned, remote_rows::A::RW, "gpo_selector"),
    remote_rows::feature(0x105000, "UserOutputValueReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                         Feature::UserOutputValue),
    remote_rows::cached(0x105300, "GainSelectorReg", remote_rows::A::RW, Cached::GainSelector),
    remote_rows::param(0x105400, "GainReg", remote_rows::T::Float, remote_rows::A::RW, "gain"),
    remote_rows::param(0x105500, "WhiteBalanceRedReg", remote_rows::T::Float, remote_rows::A::RW, "wb_kr"),
    remote_rows::param(0x105600, "WhiteBalanceGreenReg", remote_rows::T::Float, remote_rows::A::RW, "wb_kg"),
    remote_rows::param(0x105700, "WhiteBalanceBlueReg", remote_rows::T::Float, remote_rows::A::RW, "wb_kb"),
    remote_rows::param(0x105800, "GammaYReg", remote_rows::T::Float, remote_rows::A::RW, "gammaY"),
    remote_rows::param(0x105900, "GammaCReg", remote_rows::T::Float, remote_rows::A::RW, "gammaC"),
    remote_rows::param(0x106000, "SharpnessReg", remote_rows::T::Float, remote_rows::A::RW, "sharpness"),
    remote_rows::param(0x106100, "LUTEnableReg", remote_rows::T::Unsigned, remote_rows::A::RW, "LUTEnable"),
    remote_rows::param(0x106200, "LUTIndexReg", remote_rows::T::Unsigned, remote_rows::A::RW, "LUTIndex"),
    remote_rows::param(0x106300, "LUTValueReg", remote_rows::T::Unsigned, remote_rows::A::RW, "LUTValue"),
    remote_rows::feature(0x106600, "PayloadSizeReg", remote_rows::T::Unsigned, remote_rows::A::RO,
                         Feature::PayloadSize),
    remote_rows::param(0x107500, "LEDSelectorReg", remote_rows::T::Unsigned, remote_rows::A::RW, "led_selector"),
    remote_rows::param(0x107600, "LEDSourceReg", remote_rows::T::Unsigned, remote_rows::A::RW, "led_mode"),
    remote_rows::cached(0x107800, "AcquisitionTimeoutReg", remote_rows::A::RW, Cached::AcquisitionTimeout),
    remote_rows::param(0x108200, "CoolingEnableReg", remote_rows::T::Signed, remote_rows::A::RW, "cooling"),
    remote_rows::param(0x108300, "TargetTemperatureReg", remote_rows::T::Float, remote_rows::A::RW, "target_temp"),
    remote_rows::param(0x108400, "AEAGEnableReg", remote_rows::T::Unsigned, remote_rows::A::RW, "aeag"),
    remote_rows::param(0x108500, "AEAGExpPrioReg", remote_rows::T::Float, remote_rows::A::RW, "exp_priority"),
    remote_rows::param(0x108600, "AEAGExpLimReg", remote_rows::T::Unsigned, remote_rows::A::RW, "ae_max_limit"),
    remote_rows::param(0x108700, "AEAGGainLimReg", remote_rows::T::Float, remote_rows::A::RW, "ag_max_limit"),
    remote_rows::param(0x108800, "AEAGLevelReg", remote_rows::T::Unsigned, remote_rows::A::RW, "aeag_level"),
    remote_rows::cached(0x108900, "colorCorrectionMatrixSelectReg", remote_rows::A::RW, Cached::CcmSelector),
    remote_rows::feature(0x109000, "colorMatrixValueReg", remote_rows::T::Float, remote_rows::A::RW,
                         Feature::ColorMatrixValue),
    remote_rows::param(0x109100, "BadpixelCorrectionReg", remote_rows::T::Unsigned, remote_rows::A::RW, "bpc"),
    remote_rows::feature(0x109400, "BalanceWhiteAutoReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                         Feature::BalanceWhiteAuto),
    remote_rows::feature(0x110900, "TLParamsLockedReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                         Feature::TLParamsLocked),
    {kDeviceResetAddress, "", "DeviceResetReg", RegisterType::Unsigned, 4, RegisterAccess::Undeclared, RegisterOp::None,
     RegisterOp::Handler, nullptr, Cached::None, Feature::DeviceReset},
    remote_rows::param(0x111400, "DeviceLinkThroughputLimitReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                       "limit_bandwidth"),
    remote_rows::param(0x111900, "AcquisitionFrameRateReg", remote_rows::T::Float, remote_rows::A::RW, "framerate"),
    remote_rows::param(0x112000, "AcquisitionTransportBufferSizeReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                       "acq_transport_buffer_size"),
    remote_rows::param(0x112100, "AcquisitionBuffersQueueSizeReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                       "buffers_queue_size"),
    remote_rows::param(0x112200, "AcquisitionBurstFrameCountReg", remote_rows::T::Unsigned, remote_rows::A::RW,
                       "acq_frame_burst_count"),
    remote_rows::range(0x202100, "WidthMinReg", remote_rows::T::Unsigned, "width:min"),
    remote_rows::range(0x202200, "HeightMinReg", remote_rows::T::Unsigned, "height:min"),
    remote_rows::range(0x205400, "GainMinReg", remote_rows::T::Float, "gain:min"),
    remote_rows::range(0x205500, "WhiteBalanceRedMinReg", remote_rows::T::Float, "wb_kr:min"),
    remote_rows::range(0x205800, "GammaYMinReg", remote_rows::T::Float, "gammaY:min"),
    remote_rows::range(0x205900, "GammaCMinReg", remote_rows::T::Float, "gammaC:min"),
    remote_rows::range(0x208600, "AEAGExpLimMinReg", remote_rows::T::Unsigned, "ae_max_limit:min"),
    remote_rows::range(0x208700, "AEAGGainLimMinReg", remote_rows::T::Float, "ag_max_limit:min"),
    remote_rows::range(0x208800, "AEAGLevelMinReg", remote_rows::T::Unsigned, "aeag_level:min"),
    remote_rows::range(0x211400, "DeviceLinkThroughputLimitMinReg", remote_rows::T::Unsigned, "limit_bandwidth:min"),
    remote_rows::range(0x211900, "AcquisitionFrameRateMinReg", remote_rows::T::Float, "framerate:min"),
    remote_rows::range(0x212000, "AcquisitionTransportBufferSizeMinReg", remote_rows::T::Unsigned,
                       "acq_transport_buffer_size:min"),
    remote_rows::range(0x212100, "AcquisitionBuffersQueueSizeMinReg", remote_rows::T::Unsigned,
                       "buffers_queue_size:min"),
    remote_rows::range(0x212200, "AcquisitionBurstFrameCountMinReg", remote_rows::T::Unsigned,
                       "acq_frame_burst_count:min"),
    remote_rows::range(0x302100, "WidthMaxReg", remote_rows::T::Unsigned, "width:max"),
    remote_rows::range(0x302200, "HeightMaxReg", remote_rows::T::Unsigned, "height:max"),
    remote_rows::range(0x302400, "BinningHorizontalMaxReg", remote_rows::T::Unsigned, "downsampling:max"),
    remote_rows::range(0x302500, "BinningVerticalMaxReg", remote_rows::T::Unsigned, "downsampling:max"),
    remote_rows::range(0x302600, "DecimationHorizontalMaxReg", remote_rows::T::Unsigned, "downsampling:max"),
    remote_rows::range(0x302700, "DecimationVerticalMaxReg", remote_rows::T::Unsigned, "downsampling:max"),
    remote_rows::range(0x302800, "OffsetXMaxReg", remote_rows::T::Unsigned, "offsetX:max"),
    remote_rows::range(0x302900, "OffsetYMaxReg", remote_rows::T::Unsigned, "offsetY:max"),
    remote_rows::range(0x303400, "ExposureTimeMaxReg", remote_rows::T::Unsigned, "exposure:max"),
    remote_rows::range(0x305400, "GainMaxReg", remote_rows::T::Float, "gain:max"),
    remote_rows::range(0x305500, "WhiteBalanceRedMaxReg", remote_rows::T::Float, "wb_kr:max"),
    remote_rows::range(0x305800, "GammaYMaxReg", remote_rows::T::Float, "gammaY:max"),
    remote_rows::range(0x305900, "GammaCMaxReg", remote_rows::T::Float, "gammaC:max"),
    remote_rows::range(0x306200, "LUTIndexMaxReg", remote_rows::T::Unsigned, "LUTIndex:max"),
    remote_rows::range(0x306300, "LUTValueMaxReg", remote_rows::T::Unsigned, "LUTValue:max"),
    remote_rows::range(0x308600, "AEAGExpLimMaxReg", remote_rows::T::Unsigned, "ae_max_limit:max"),
    remote_rows::range(0x308700, "AEAGGainLimMaxReg", remote_rows::T::Float, "ag_max_limit:max"),
    remote_rows::range(0x308800, "AEAGLevelMaxReg", remote_rows::T::Unsigned, "aeag_level:max"),
    remote_rows::range(0x311400, "DeviceLinkThroughputLimitMaxReg", remote_rows::T::Unsigned, "limit_bandwidth:max"),
    remote_rows::range(0x311900, "AcquisitionFrameRateMaxReg", remote_rows::T::Float, "framerate:max"),
    remote_rows::range(0x312000, "AcquisitionTransportBufferSizeMaxReg", remote_rows::T::Unsigned,
                       "acq_transport_buffer_size:max"),
    remote_rows::range(0x312100, "AcquisitionBuffersQueueSizeMaxReg", remote_rows::T::Unsigned,
                       "buffers_queue_size:max"),
    remote_rows::range(0x312200, "AcquisitionBurstFrameCountMaxReg", remote_rows::T::Unsigned,
                       "acq_frame_burst_count:max"),
    remote_rows::increment(0x382100, "WidthIncReg", "width:inc"),
    remote_rows::increment(0x382200, "HeightIncReg", "height:inc"),
    remote_rows::increment(0x382800, "OffsetXIncReg", "offsetX:inc"),
    remote_rows::increment(0x382900, "OffsetYIncReg", "offsetY:inc"),
    remote_rows::feature(0x3C9100, "BadpixelCorrectionLockedReg", remote_rows::T::Unsigned, remote_rows::A::RO,
                         Feature::BadpixelCorrectionLocked),
};

inline constexpr size_t kRemoteRegisterCount = sizeof kRemoteRegisters / sizeof kRemoteRegisters[0];
static_assert(kRemoteRegisterCount == 112, "111 declared registers and the device-reset register");

constexpr bool remote_table_sorted() {
    for (size_t i = 1; i < kRemoteRegisterCount; ++i)
        if (kRemoteRegisters[i - 1].address >= kRemoteRegisters[i].address) return false;
    return true;
}
static_assert(remote_table_sorted(), "addresses ascend, each once");

// The register at an address, or null (any 64-bit address is safe).
constexpr const RemoteRegister* find_remote_register(uint64_t address) {
    size_t lo = 0, hi = kRemoteRegisterCount;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (kRemoteRegisters[mid].address < address)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < kRemoteRegisterCount && kRemoteRegisters[lo].address == address ? &kRemoteRegisters[lo] : nullptr;
}

// Code a register access answers when the caller's buffer is shorter than the register: nothing is read or sent.
constexpr int kRemoteShortBuffer = -1;
// Code of an address the table does not serve in the asked direction.
constexpr int kRemoteNotServed = 100;

// Serve one read or write of the remote-device port. `size` is in/out: the register's length is stored on
// success. Answers 0, an API or handler code, kRemoteNotServed or kRemoteShortBuffer.
int gentl_getParam(DEV_Record* device, uint64_t address, void* data, size_t* size);
int gentl_setParam(DEV_Record* device, uint64_t address, const void* data, size_t* size);

} // namespace gentl
