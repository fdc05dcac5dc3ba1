// The USB 2.0 transport: its context, vendor requests, register helpers, program and bitstream
// loaders, and the operations it puts into DeviceFtbl.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/device.h"
#include "transport/device_ftbl.h"
#include "transport/usb_common.h"
#include "transport/usb_ring.h"

// ---- Vendor requests of the controller program ------------------------------------------------------

constexpr uint8_t kVrRam = 0xA0;           // out: controller RAM and control registers (value = address)
constexpr uint8_t kVrI2cWrite = 0xB0;      // out: value = device, data = register address bytes, then data
constexpr uint8_t kVrI2cRead = 0xB1;       // in: value = device, index = 8-bit register address
constexpr uint8_t kVrI2cRead16 = 0xB9;     // in: value = device, index = 16-bit register address, byte-swapped
constexpr uint8_t kVrFpgaWrite = 0xB3;     // out: value = register, index = 16-bit value
constexpr uint8_t kVrFpgaRead = 0xB4;      // in: value = register, 2 bytes little-endian
constexpr uint8_t kVrCsWrite = 0xB5;       // out: value = control/status register, index = byte
constexpr uint8_t kVrCsRead = 0xB6;        // in: value = control/status register, 1 byte
constexpr uint8_t kVrSfrWrite = 0xB7;      // out: value = special-function register, index = byte
constexpr uint8_t kVrSfrRead = 0xB8;       // in: value = special-function register, 1 byte
constexpr uint8_t kVrMasterIdWrite = 0xC0; // out: value = index, 4 bytes
constexpr uint8_t kVrMasterIdRead = 0xC1;  // in: value = index, 4 bytes

constexpr uint8_t kVrTypeOut = 0x40; // vendor, device, host to device
constexpr uint8_t kVrTypeIn = 0xC0;  // vendor, device, device to host
constexpr uint32_t kVrTimeoutMs = 1000;

// Controller registers and special-function registers.
constexpr uint16_t kCPUCS = 0xE600; // bit 0 holds the controller in reset
constexpr uint16_t kIFCONFIG = 0xE601;
constexpr uint16_t kEP2FIFOCFG = 0xE618;
constexpr uint16_t kI2CS = 0xE678; // bit 0x10: the boot EEPROM takes 16-bit addresses
constexpr uint8_t kI2csWideEeprom = 0x10;
constexpr uint8_t kSfrIOA = 0x80;
constexpr uint8_t kSfrIOD = 0xB0;
constexpr uint8_t kSfrOED = 0xB5;

// I2C devices.
constexpr uint8_t kI2cEeprom = 0x50;  // the camera's EEPROM (0x51 for the 16 KiB kind)
constexpr uint8_t kI2cMT9P031 = 0x48; // 8-bit register addresses
constexpr uint8_t kI2cMT9J003 = 0x10; // 16-bit register addresses

// FPGA registers.
constexpr uint8_t kFpgaId = 0; // 0xDEDA once the FPGA is configured
constexpr uint16_t kFpgaConfigured = 0xDEDA;
constexpr uint8_t kFpgaStream = 3;   // 0: stream
constexpr uint8_t kFpgaTestData = 9; // 1: test data instead of images
constexpr uint8_t kFpgaVersionHigh = 10;
constexpr uint8_t kFpgaVersionLow = 11;
constexpr uint8_t kFpgaOutput = 14; // 0: stream

constexpr uint32_t kEepromSmall = 2048;  // 8-bit word addresses, devices 0x50-0x57
constexpr uint32_t kEepromLarge = 16384; // 16-bit word addresses

// Alternate settings of interface 0.
constexpr uint8_t kAltBitstream = 0;
constexpr uint8_t kAltStream = 3; // with 1024-byte packets; 4 with 512-byte ones
constexpr uint8_t kAltStreamSmall = 4;

constexpr UsbRingShape kUsb20Ring{256, 8, 0x82, 0, "PROBLEM: AttachBuffers Failed3\n"};

// ---- Transport context ---------------------------------------------------------------------------------

struct tUSB20CTX {
    libusb_device_handle* handle; // -1 while not open
    UsbRing ring;                 // completion events, slots, next and current slot
    uint16_t id;                  // bus << 8 | address
    _USB_DEVICE_DESCRIPTOR descriptor;
    uint32_t eeprom_size;     // 16384 or 2048
    HANDLE lock;              // the registry entry's resource mutex
    int packet_setting;       // "usb20pktsize": non-zero 1024-byte packets and setting 3, else 512 and 4
    char instance_path[1024]; // stays empty
    uint8_t endpoints[2];     // bulk IN endpoints of alternate setting 3
    SensorFtbl20 sensors;
};

tUSB20CTX* usb20_context(const _DEVICE* h); // null when the handle has no open USB 2.0 context

// ---- Open, close, table ----------------------------------------------------------------------------------

void* OpenDeviceUSB20(uint16_t id);  // a context, or -1 as a pointer
int CloseDeviceUSB20(void* context); // 1 for -1
_DEVICE* DUSB20_InitFtbl(_DEVICE* h);
int SetAltIntfc20(tUSB20CTX* ctx, uint8_t alt); // 1 selected, 0 not
// The bulk endpoint addresses of an alternate setting of interface 0, in descriptor order (at most
// kMaxAltEndpoints): their number, or -1 when the configuration cannot be read.
constexpr int kMaxAltEndpoints = 16;
int bulk_endpoints(tUSB20CTX* ctx, uint8_t alt, uint8_t* out);
// The timing text that holds a bcdDevice's program and bitstream: file and resource id; false
// for a bcdDevice that has none.
bool usb20_timing_text(uint16_t bcd_device, const char** file, int* resource_id);

// ---- Vendor requests and helpers (0 success, non-zero failure unless said otherwise) ---------------

// h is a device handle, or any _DEVICE that carries the transport context and the resource mutex.
int VrReq(_DEVICE* h, uint8_t request, uint16_t value, uint16_t index, void* data, int length, bool out);
int kf_ReadWordAx(_DEVICE* h, uint8_t reg, uint16_t* value);
int ReadAx(_DEVICE* h, uint16_t reg, uint16_t* value); // -1 for a null output
int kf_WriteWordAx(_DEVICE* h, uint8_t reg, uint16_t value);
int VrReadCSReg(_DEVICE* h, uint16_t address, uint8_t* value);
int VrWriteCSReg(_DEVICE* h, uint16_t address, uint8_t value);
int VrReadSFRReg(_DEVICE* h, uint8_t sfr, uint8_t* value);
int VrWriteSFRReg(_DEVICE* h, uint8_t sfr, uint8_t value);
int VrWriteByte(_DEVICE* h, uint16_t address, uint8_t value);
int VrReadMasterID(_DEVICE* h, uint8_t index, uint32_t* value);
int VrWriteMasterID(_DEVICE* h, uint8_t index, uint32_t value);
int u2WriteI2C(_DEVICE* h, uint8_t device, uint16_t reg, const uint8_t* data, int n);
uint8_t ReadByteI2C(_DEVICE* h, uint8_t device, uint16_t reg);  // 0 when the read fails
uint16_t ReadWordI2C(_DEVICE* h, uint8_t device, uint16_t reg); // first byte high; 0 when it fails
int WriteByteI2C(_DEVICE* h, uint8_t device, uint16_t reg, uint8_t value);
int WriteWordI2C(_DEVICE* h, uint8_t device, uint16_t reg, uint16_t value);
uint16_t ReadRegisters(_DEVICE* h, uint8_t reg); // ReadWordI2C of the MT9P031
// A device takes 16-bit register addresses: the MT9J003, and the EEPROM of the 16 KiB kind.
bool i2c_wide_address(const tUSB20CTX* ctx, uint8_t device);

// ---- Registers and EEPROM (table slots) -----------------------------------------------------------------

int kvReadQletUSB20(_DEVICE* h, uint32_t address, uint32_t* value);
int kvWriteQletUSB20(_DEVICE* h, uint32_t address, uint32_t value);
int kvReadBlockRawUSB20(_DEVICE* h, uint16_t space, uint32_t address, uint32_t length, void* buffer);
int kvWriteBlockRawUSB20(_DEVICE* h, uint16_t space, uint32_t address, uint32_t length, void* buffer);
int ReadEEPROMUSB20(_DEVICE* h, uint32_t address, uint32_t length, uint8_t* buffer); // 0, 1 or 11
int DetectEEPROMsizeUSB20(_DEVICE* h);
int IsDeviceExistUSB20(_DEVICE* h);
// The transport version of both USB transports: 0.
int GetSYSVersionUSB20(_DEVICE* h, uint32_t* version);

// ---- Streaming (table slots) ---------------------------------------------------------------------------

int CalculateResourcesUSB20(_DEVICE* h, _CAMERA* camera, uint32_t unused);
int InitResourcesUSB20(_DEVICE* h, _CAMERA* camera, int unused0, uint32_t unused1, uint32_t unused2);
int FreeResourcesUSB20(_DEVICE* h, _CAMERA* camera);
int StartImageAcquisitionUSB20(_DEVICE* h, _CAMERA* camera, uint32_t unused);
int StopImageAcquisitionUSB20(_DEVICE* h, _CAMERA* camera);
uint32_t WaitForImageUSB20(_DEVICE* h, _CAMERA* camera, uint32_t timeout_ms);
int AcquireFirstImageUSB20(_DEVICE* h, _CAMERA* camera);
int AcquireImageUSB20(_DEVICE* h, _CAMERA* camera);
int StartVideoStreamUSB20(_DEVICE* h, int count, _CAMERA* camera);
int StopVideoStreamUSB20(_DEVICE* h);
int StartDataStreamUSB20(_DEVICE* h, int count, _CAMERA* camera);
int StopDataStreamUSB20(_DEVICE* h);

// ---- Controller program and FPGA bitstream ---------------------------------------------------------------

// An image section of a timing text: where its stored bytes are and the lengths of its row.
struct ImageSection {
    uint32_t decoded_length;
    uint32_t stored_length;
    const uint8_t* stored; // inside the text
};

// Finds the section under `marker` ("//CYPRESS" or "//FPGA") in text[0, length); NUL bytes are
// text like any other. 0 when the section and its stored bytes are there, -1 otherwise.
int find_image_section(const char* text, size_t length, const char* marker, ImageSection* section);
// Decodes the stored bytes into out (capacity bytes): 0 when they fit and give exactly the decoded
// length, -1 otherwise (a stored length above the capacity, a lone trailing 0xDB, another count).
int decode_image_section(const ImageSection& section, uint8_t* out, size_t capacity);

constexpr size_t kProgramMemory = 16384;
constexpr size_t kBitstreamChunk = 8192;

int u2LoadFW_TXT(_DEVICE* h, const char* text, size_t length);
int u2LoadBit_TXT(_DEVICE* h, const char* text, size_t length, uint8_t variant);

// ---- The Transport entries of this transport -------------------------------------------------------

void usb20_fill_table(_DEVICE* h);
HANDLE usb20_resource_mutex(void* context);
const char* usb20_instance_path(void* context);
void usb20_last_close(_DEVICE* h);              // the sensor off
uint32_t usb20_hardware_variant(void* context); // the descriptor's bcdDevice
