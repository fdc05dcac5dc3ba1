// Register writers of the second-generation CCD cameras: one raw block per call into the 24-bit device
// address space, and this process's table of them.
#include "ccd2/nb.h"
#include "core/context.h"
#include "core/device.h"

namespace {

// Takes a const buffer for the callers' sake; the cast is there because the device table's entry
// is called with a non-const pointer. A null handle or an empty slot answers "not supported", so
// the writers below need no check of their own.
int write_raw(_DEVICE* h, uint32_t address, uint32_t length, const void* buffer) {
    if (!h || !h->ftbl.WriteBlockRaw) return KV_ERR_NOT_SUPPORTED;
    return h->ftbl.WriteBlockRaw(h, kNbSpace, address, length, const_cast<void*>(buffer));
}

// One control byte carries both the target and its data, and bits above the low eight are lost in
// the cast.
int control_byte(_DEVICE* h, int byte) {
    const uint8_t b = static_cast<uint8_t>(byte);
    return write_raw(h, kNbControl, 1, &b);
}

} // namespace

int xAFE_Write(_DEVICE* h, const uint8_t* packet) {
    return write_raw(h, kNbAfePort, 5, packet);
}

int xBit_Write(_DEVICE* h, int line, int value) {
    return control_byte(h, line | ((value & 1) << 7));
}

int xB4_Write(_DEVICE* h, int index, int value) {
    // Index 2 with value 5 gives 0x05 | 0x10 | 0x40 = 0x55. An index above 7 would shift out of
    // the byte.
    return control_byte(h, (value & 0xF) | 0x10 | (index << 5));
}

int xM51_Read(_DEVICE* h, uint32_t address, uint32_t length, void* buffer) {
    if (!h || !h->ftbl.ReadBlockRaw) return KV_ERR_NOT_SUPPORTED;
    return h->ftbl.ReadBlockRaw(h, kNbSpace, kNbMicroInternal | address, length, buffer);
}

int xM51_Write(_DEVICE* h, uint32_t address, uint32_t length, const void* buffer) {
    return write_raw(h, kNbMicroInternal | address, length, buffer);
}

int xX51_Write(_DEVICE* h, uint32_t address, uint32_t length, const void* buffer) {
    return write_raw(h, kNbMicroExternal | address, length, buffer);
}

int xFRAM_Write(_DEVICE* h, uint32_t bank, uint32_t offset, uint32_t length, const void* buffer) {
    // The parts are ORed, not added, so offset must stay below 0x10000 or it alters the bank bits.
    return write_raw(h, kNbFpgaRam8 | (bank << 16) | offset, length, buffer);
}

int xFR18_Write(_DEVICE* h, uint32_t bank, uint32_t offset, uint32_t length, const void* buffer) {
    return write_raw(h, kNbFpgaRam18 | (bank << 16) | offset, length, buffer);
}

int nb_InstallWriters(_DEVICE* h) {
    CameraLocal* local = camera_local(h);
    if (!local) return KV_ERR_NO_CONTEXT;
    // The slots are filled by position, so this order must match the struct's declaration.
    local->writers = RegisterWriterSlots{xAFE_Write, xBit_Write, xB4_Write,   xM51_Read,
                                         xM51_Write, xX51_Write, xFRAM_Write, xFR18_Write};
    return KV_SUCCESS;
}

const RegisterWriterSlots* nb_writers(_DEVICE* h) {
    CameraLocal* local = camera_local(h);
    return local ? &local->writers : nullptr;
}
