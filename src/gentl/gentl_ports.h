// Port internals shared by the port calls and the module register maps: each module's register read and
// write, and the serving of a port's description file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gentl/gentl_lib.h"

namespace gentl {

// Module register maps. The register addresses are small numbers, one per register; a read at the port's XML
// address serves the file. A read that answers success has written the caller's buffer (a null data pointer asks
// for the size); an address the map does not serve in that direction answers GC_ERR_ERROR, a buffer too short for
// the register GC_ERR_INVALID_PARAMETER, and a selector past its list GC_ERR_INVALID_INDEX, each leaving the
// caller's data, the size and the module as they were.
GC_ERROR TL_ReadPort(TL_Record* system, uint64_t address, void* data, size_t* size);
GC_ERROR TL_WritePort(TL_Record* system, uint64_t address, const void* data, size_t* size);
GC_ERROR IF_ReadPort(IF_Record* iface, uint64_t address, void* data, size_t* size);
GC_ERROR IF_WritePort(IF_Record* iface, uint64_t address, const void* data, size_t* size);
GC_ERROR DEV_ReadPort(DEV_Record* device, uint64_t address, void* data, size_t* size);
GC_ERROR DEV_WritePort(DEV_Record* device, uint64_t address, const void* data, size_t* size);
GC_ERROR STREAM_ReadPort(STREAM_Record* stream, uint64_t address, void* data, size_t* size);
GC_ERROR STREAM_WritePort(STREAM_Record* stream, uint64_t address, const void* data, size_t* size);

// A text read from a string register of `length` bytes into `room` bytes of `data`: the text cut to the register
// and zeros behind it up to the register's end, no zero where the text fills the register (one behind the
// register where the caller's room goes past it), and a buffer shorter than the register gets the text cut to end
// in its zero there. Answers the register bytes written: the register's length, or `room` when shorter; 0 for no room.
size_t put_register_text(void* data, size_t room, size_t length, const char* text);
// The bytes a read of the text needs: its length and zero, at most the register's length.
size_t register_text_size(size_t length, const char* text);

// Interface type code of an interface id: "IIDC" 0, "UVC" 1, "Custom" 2, "USB3" 3, any other 0.
uint32_t getInterfaceType(const char* text);

// True when `address` is the port's XML address (a port without a file has none).
bool is_xml_address(const PORT_Record* port, uint64_t address);
// Copies min(size, XML size) bytes of the file as a string copy (zeros behind a zero byte) and stores that count.
void serve_xml(const PORT_Record* port, void* data, size_t* size);

// The camera's section of a device description blob, found by the marker "<!--Camera model NAME-->": it starts
// right after the marker and ends at the next model marker, else at "<!--End of file", else at the blob's end.
// False when the marker is absent or longer than 255 characters. Never reads outside the blob.
bool find_camera_section(const char* blob, size_t blob_size, const char* model, const char** start, size_t* size);
// True when the enumeration `name` of a section has an entry of `value` (its <Value> read as a C integer
// literal). Never reads outside the section.
bool section_offers_entry(const char* section, size_t size, const char* name, uint64_t value);

} // namespace gentl
