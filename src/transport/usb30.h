// The USB 3.0 transport: its context, the framed command protocol and its control-request form, the
// SPI, flash, register and link-board operations, streaming, and what it puts into DeviceFtbl.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/device.h"
#include "transport/device_ftbl.h"
#include "transport/flash_layout.h"
#include "transport/usb_common.h"
#include "transport/usb_ring.h"

// ---- Controller requests ---------------------------------------------------------------------------------

constexpr uint8_t kU3SpiOut = 0xB0;       // out: shift bytes out while a chip select is held
constexpr uint8_t kU3SpiIn = 0xB1;        // in: shift n bytes in while a chip select is held
constexpr uint8_t kU3I2cWrite = 0xB4;     // out: value = device << 8 | address width, index = address
constexpr uint8_t kU3I2cRead = 0xB5;      // in: likewise
constexpr uint8_t kU3Probe = 0xB6;        // out, no data: answered at open
constexpr uint8_t kU3FlashRelease = 0xB9; // chip selects: out, no data
constexpr uint8_t kU3FlashSelect = 0xBA;
constexpr uint8_t kU3FpgaRelease = 0xBB;
constexpr uint8_t kU3FpgaSelect = 0xBC;
constexpr uint8_t kU3SensorRelease = 0xBD;
constexpr uint8_t kU3SensorSelect = 0xBE;
constexpr uint8_t kU3Version = 0xC0;    // in: 2 bytes, minor then major
constexpr uint8_t kU3Ready = 0xC1;      // in: 1 byte, non-zero once the firmware is ready
constexpr uint8_t kU3ImageStart = 0xD0; // image streaming (sent by the sensor layer)
constexpr uint8_t kU3ImageStop = 0xD1;
constexpr uint8_t kU3TestStart = 0xD2; // test data stream
constexpr uint8_t kU3TestStop = 0xD3;
constexpr uint8_t kU3SensorWrite = 0xE2; // out: sensor register write command, 2-4 bytes
constexpr uint8_t kU3FpgaWrite = 0xE3;   // out: FPGA register write command, 3 bytes
constexpr uint8_t kU3SpiCommand = 0xE4;  // out: SPI command block ahead of a read, 8 bytes
constexpr uint8_t kU3SensorRead = 0xE5;  // in, after 0xE4
constexpr uint8_t kU3FlashRead = 0xE6;   // in, after 0xE4
constexpr uint8_t kU3FpgaRead = 0xE7;    // in, after 0xE4
constexpr uint8_t kU3RawRead = 0xE9;     // in: raw SPI bytes
constexpr uint8_t kU3RawWrite = 0xEF;    // out: raw SPI bytes
constexpr uint8_t kU3C2Start = 0xEA;     // in, no data
constexpr uint8_t kU3C2Write = 0xEB;     // out
constexpr uint8_t kU3C2Read = 0xEC;      // in
constexpr uint8_t kU3C2PageErase = 0xEE; // out, no data
constexpr uint8_t kU3DeviceReset = 0xFF; // out, no data (sent by the sensor layer)

constexpr uint8_t kU3CommandOut = 0x02; // bulk OUT endpoint of the framed commands
constexpr uint8_t kU3CommandIn = 0x82;  // bulk IN endpoint of their replies
constexpr uint8_t kU3StreamIn = 0x81;   // bulk IN endpoint of the image stream
constexpr uint32_t kU3TimeoutMs = 1000;
constexpr uint8_t kU3TypeOut = 0x40; // vendor, device, host to device
constexpr uint8_t kU3TypeIn = 0xC0;  // vendor, device, device to host

constexpr uint32_t kU3PacketSuper = 1024; // maximum packet on a SuperSpeed link
constexpr uint32_t kU3PacketHigh = 512;   // below SuperSpeed

// I2C devices.
constexpr uint8_t kI2cUserEeprom = 0xA0; // 2-byte addresses; the user-id record at 0x200
constexpr uint16_t kUserIdAddress = 0x200;

// ---- Framed commands (pure) -------------------------------------------------------------------------------

constexpr uint32_t kU3Magic = 0x55335670;
constexpr uint16_t kU3FrameType = 0x003F;
constexpr size_t kU3CommandHeader = 22; // command header; its data follows
constexpr size_t kU3ReplyHeader = 12;   // reply header; its data follows
constexpr uint16_t kU3DirOut = 0;       // host to device, data follows
constexpr uint16_t kU3DirIn = 1;        // device to host

// The most data one framed command carries on a link of this maximum packet size.
constexpr uint32_t u3_max_data(uint32_t max_packet) {
    return max_packet - 10;
}

// Builds a command frame into out (capacity bytes): the header, then for a write the n bytes of data,
// for a read n zero bytes. Answers the frame's length, or 0 when it does not fit or n is too large for
// the 16-bit length fields.
size_t u3_build_frame(uint8_t* out, size_t capacity, uint16_t request_id, bool host_to_device, uint8_t request,
                      uint16_t value, uint16_t index, const void* data, uint32_t n);

enum class U3Reply {
    Ok,      // the reply answers this command
    OtherId, // a well-formed reply to another command: not this one's
    Bad,     // too short, wrong magic or type, or a length that does not fit
};

// Judges a reply of `received` bytes to the command with `request_id` that asked for `wanted` bytes
// (0 for a write). A reply's data must hold at least `wanted` bytes and lie within what was
// received. On Ok, *data points at the reply's data and *length is its stated length.
U3Reply u3_check_reply(const uint8_t* reply, size_t received, uint16_t request_id, uint32_t wanted,
                       const uint8_t** data = nullptr, uint32_t* length = nullptr);

// The id of the next framed command of this process (counts every framed exchange that was sent or
// tried, over all USB 3.0 cameras).
extern std::atomic<uint16_t> req_id;

// ---- SPI command blocks and register payloads (pure) ------------------------------------------------------

// The 8-byte block of request 0xE4: the command word's bytes in wire order, then the bit count.
struct SpiCommandBlock {
    uint8_t bytes[8];
};
SpiCommandBlock spi_block(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint32_t bits);
// Flash command with a 24-bit address, as the block and as the chip-select bytes: command, a23-16, a15-8, a7-0.
SpiCommandBlock spi_flash_block(uint8_t command, uint32_t address);
void spi_flash_command(uint8_t command, uint32_t address, uint8_t out[4]);
// Register read block: one address byte (bit 7 clear) and 8 bits; the 9-bit format: 16-bit header, 10 bits.
SpiCommandBlock spi_register_read_block(uint32_t address, int format);

constexpr int kSpiFlash = 0, kSpiFpga = 1, kSpiSensor = 2, kSpiRaw = 3; // modes of ReadSPI/WriteSPI
constexpr int kFormatNone = 255;

// Width of a register in bytes: 2 for the FPGA (mode 1), 2 or 1 for a sensor format; 0 when the
// mode or format has no register (mode 0 or 3, a format above 3).
int spi_register_width(int mode, int format);
// Highest register address of a mode and format (FPGA 127; sensors 127, or 511 for format 2).
uint32_t spi_register_limit(int mode, int format);
// The payload of a register write (0xE3 for the FPGA, 0xE2 for a sensor) for a value given
// little-endian in `value` (width bytes): answers its length (2 to 4), 0 for no register.
size_t spi_register_write(int mode, int format, uint32_t address, const uint8_t* value, uint8_t out[4]);

// ---- Link-board frames (pure; every byte is sent bit-reversed) ---------------------------------------------

uint8_t bit_reverse(uint8_t b);
void bit_reverse_bytes(uint8_t* p, size_t n);

enum class LinkClass { None, Ram8, Ram18, Afe };
// What a device address of a link-board camera reaches.
LinkClass link_class(uint32_t address);
constexpr size_t kRam8Frame = 6;                // bytes per data byte
constexpr size_t kRam18Frame = 8;               // bytes per 4 data bytes
constexpr uint32_t kLinkReadAddress = 0xFF0024; // the one address a raw read reaches

// Frames of a block write, before bit reversal: n data bytes to FPGA RAM of 8-bit words (n frames of
// 6 bytes), of 18-bit words (n / 4 frames of 8 bytes; n must be a multiple of 4) or to the analog front
// end (one frame of 2n bytes). `out` holds link_frames_size(...) bytes.
size_t link_frames_size(LinkClass c, uint32_t n);
void link_ram8_frames(uint32_t address, const uint8_t* data, uint32_t n, uint8_t* out);
void link_ram18_frames(uint32_t address, const uint8_t* data, uint32_t n, uint8_t* out);
void link_afe_frame(uint32_t address, const uint8_t* data, uint32_t n, uint8_t* out);

// ---- Flash areas (pure) ------------------------------------------------------------------------------------

// The flash descriptor's words the host uses.
struct FlashGeometry {
    uint32_t flash_size;
    uint32_t factory_address;
    uint32_t sub1_size; // also where the second sub-array starts
    uint32_t sub2_size;
};
// Checks a 96-byte descriptor: version 1 and size 96, a power-of-two flash of 64 KiB to 16 MiB,
// sub-arrays of whole sectors that fit the flash together, a factory address inside it. True with
// the geometry filled; false leaves it alone.
bool flash_descriptor_check(const uint8_t* descriptor, size_t length, FlashGeometry* out);
// The information page's version (1 or 2) and size (304) are those of a page the host can read.
bool info_page_valid(uint32_t version, uint32_t size);

// ---- Transport context ---------------------------------------------------------------------------------

constexpr uint32_t kUsb30RingSlots = 126;
constexpr uint32_t kUsb30ReservePackets = 22400; // reserve behind the last buffer, in packets

struct tUSB30CTX {
    libusb_device_handle* handle; // -1 while not open
    UsbRing ring;                 // completion events, slots, next and current slot
    uint16_t id;                  // bus << 8 | address
    _USB_DEVICE_DESCRIPTOR descriptor;
    int bulk;                 // 1 when the firmware answered a framed command at open
    int below_super;          // 1 on a link slower than SuperSpeed: 512-byte packets
    HANDLE lock;              // the registry entry's resource mutex
    uint8_t version[2];       // firmware minor, then major
    char instance_path[1024]; // stays empty
    // Transfer buffers the next stream's ring is built with, when its worker needs more than kUsb30RingSlots to
    // keep the frames it holds (0: kUsb30RingSlots; at most kMaxRingSlots); set around the stream's start.
    uint32_t stream_slots;
    SensorFtbl30 sensors;
};

tUSB30CTX* usb30_context(const _DEVICE* h); // null when the handle has no open USB 3.0 context

// The device's resource mutex around a request or a whole sequence of them (nothing when `take` is
// false); one that cannot be had is logged.
class U3Hold : public ResourceLock {
  public:
    explicit U3Hold(_DEVICE* h, bool take = true) : ResourceLock(h, take) {
        if (!*this) TQ_LOG(4, "hRWMutex failed\r\n");
    }
};

uint32_t u3_max_packet(const tUSB30CTX* ctx);
bool u3_firmware_27(const tUSB30CTX* ctx); // 2.7 or later

// ---- Open, close, table ----------------------------------------------------------------------------------

void* OpenDeviceUSB30(uint16_t id);  // a context, or -1 as a pointer
int CloseDeviceUSB30(void* context); // 1 for -1
_DEVICE* DUSB30_InitFtbl(_DEVICE* h);
int IsDeviceExistUSB30(_DEVICE* h);

// ---- Requests (0 success, 1 failure) -------------------------------------------------------------------------

int u3VrReq(_DEVICE* h, uint8_t request, uint16_t value, uint16_t index, void* data, uint32_t n, bool out, bool lock);
int u3VrReqBulk(_DEVICE* h, uint8_t request, uint16_t value, uint16_t index, void* data, uint32_t n, bool out,
                bool lock);
int u3VrReqControl(_DEVICE* h, uint8_t request, uint16_t value, uint16_t index, void* data, uint32_t n, bool out,
                   bool lock);
int u3ReadI2C(_DEVICE* h, uint8_t device, uint16_t address, uint16_t width, void* data, int n);
int u3WriteI2C(_DEVICE* h, uint8_t device, uint16_t address, uint16_t width, const uint8_t* data, int n);
// The camera's user id: 1 with the text in out (at most len - 1 characters and a NUL), else 0.
int GetDeviceUserIdUSB30(_DEVICE* h, char* out, int len);

// ---- SPI and flash (0 success, non-zero failure; the caller may hold the resource mutex) ----------------

int ReadSPI(_DEVICE* h, int address, uint8_t* data, int n, int mode, int format);
int WriteSPI(_DEVICE* h, int address, const uint8_t* data, int n, int mode, int format);
int WriteSPIDevice(_DEVICE* h, int address, const uint8_t* data, int n, int mode, int format);
int ReadSPISR(_DEVICE* h, uint8_t* status); // caller holds the resource mutex
int SectorEraseSPI(_DEVICE* h, int sector);
int BulkEraseSPI(_DEVICE* h);
constexpr int kProgramStatusReads = 301;        // status reads a page program may take
constexpr uint32_t kSectorEraseBoundMs = 10000; // a 64 KiB sector takes about a second
constexpr uint32_t kBulkEraseBoundMs = 256000;  // a whole chip of 16 MiB may take minutes
constexpr uint32_t kErasePollMs = 10;           // between status reads while an erase runs
// 0, or 21 for a missing or damaged information page (2 when it cannot be read, 11 past its end).
int Read_KD_EEINFOPAGE_Value(_DEVICE* h, uint32_t offset, void* out, int n);

// ---- Table slots: registers, flash, raw blocks -------------------------------------------------------------

int kvReadQletUSB30(_DEVICE* h, uint32_t address, uint32_t* value);
int kvWriteQletUSB30(_DEVICE* h, uint32_t address, uint32_t value);
int kvReadBlockRawUSB30(_DEVICE* h, uint16_t space, uint32_t address, uint32_t length, void* buffer);
int kvWriteBlockRawUSB30(_DEVICE* h, uint16_t space, uint32_t address, uint32_t length, void* buffer);
int ReadEEPROMUSB30(_DEVICE* h, uint32_t address, uint32_t length, uint8_t* buffer);  // 0, 2, 11
int WriteEEPROMUSB30(_DEVICE* h, uint32_t address, uint32_t length, uint8_t* buffer); // 0, 3, 11
int EraseEEPROMUSB30(_DEVICE* h, uint32_t address, uint32_t length);                  // 0, 3, 11
int DetectEEPROMsizeUSB30(_DEVICE* h);                                                // 0, 2, 20

// ---- C2 interface (0 success, non-zero failure) ---------------------------------------------------------------

int ReadC2I(_DEVICE* h, uint32_t address, uint8_t* data, uint32_t n, int start);
int WriteC2I(_DEVICE* h, uint32_t address, const uint8_t* data, uint32_t n, int start);
int SectorEraseC2I(_DEVICE* h, uint32_t page);

// ---- Streaming (table slots) ---------------------------------------------------------------------------

int CalculateResourcesUSB30(_DEVICE* h, _CAMERA* camera, uint32_t unused);
int InitResourcesUSB30(_DEVICE* h, _CAMERA* camera, int unused0, uint32_t unused1, uint32_t unused2);
int FreeResourcesUSB30(_DEVICE* h, _CAMERA* camera);
int StartImageAcquisitionUSB30(_DEVICE* h, _CAMERA* camera, uint32_t unused);
int StopImageAcquisitionUSB30(_DEVICE* h, _CAMERA* camera);
uint32_t WaitForImageUSB30(_DEVICE* h, _CAMERA* camera, uint32_t timeout_ms);
int AcquireFirstImageUSB30(_DEVICE* h, _CAMERA* camera);
// Bytes the buffer AcquireFirstImageUSB30 handed over last holds (a transfer that ended short holds fewer than
// the transfer size); 0 without a ring or after a failed transfer.
uint32_t HandedLengthUSB30(const _DEVICE* h);
int AcquireImageUSB30(_DEVICE* h, _CAMERA* camera);
int StartVideoStreamUSB30(_DEVICE* h, int count, _CAMERA* camera);
int StopVideoStreamUSB30(_DEVICE* h);
int StartDataStreamUSB30(_DEVICE* h, int count, _CAMERA* camera);
int StopDataStreamUSB30(_DEVICE* h);
// The ring of a context: 126 slots (or the stream's slots), one in flight on 0x81, a reserve of 22400 packets.
UsbRingShape usb30_ring_shape(const tUSB30CTX* ctx);

// ---- The Transport entries of this transport -------------------------------------------------------

void usb30_fill_table(_DEVICE* h);
HANDLE usb30_resource_mutex(void* context);
const char* usb30_instance_path(void* context);
void usb30_last_close(_DEVICE* h); // the sensor and the device off
