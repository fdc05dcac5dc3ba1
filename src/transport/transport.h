// The transports as the core reaches them: one table per interface kind
// (USB 2.0, USB 3.0, virtual) with what enumeration, opening and the last close
// need, replaceable in tests.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct _DEVICE;

struct Transport {
    uint32_t list_kind; // the kind a listed camera reports
                        // (kvGetModelFamilyById): 2, 4 (virtual) or 5
    // A camera of this transport needs no sensor driver and its context is marked
    // as a simulation.
    bool simulated;
    // Cameras that take their controller program on a first open and come back:
    // enumeration opens each of them once before it lists.
    bool first_open_pass;
    uint32_t (*list)(uint16_t* ids,
                     uint32_t max);        // ids of attached cameras, bus << 8 | address
    void* (*open)(uint16_t id);            // a transport context, or -1 as a pointer
    void* (*open_named)(const char* name); // cameras opened by name (virtual): context, or -1
    void (*fill_table)(_DEVICE* h);        // fills h->ftbl
    HANDLE(*resource_mutex)
    (void* context);                                // the device's resource mutex; null: none
    const char* (*instance_path)(void* context);    // 1024 bytes
    void (*last_close)(_DEVICE* h);                 // the camera's last handle closes: sensor (and device) off
    int (*user_id)(_DEVICE* h, char* out, int len); // 1 when the camera has one
    uint32_t (*hardware_variant)(void* context);    // the descriptor's release number
};

// The transport of interface kind 2 (USB 2.0), 8 (virtual) or 16 (USB 3.0).
const Transport& transport_for(uint8_t interface_kind);
// Replaces the transport of a kind; nullptr restores the built-in one.
void set_transport(uint8_t interface_kind, const Transport* transport);

// Built-in transports (filled in by the transports' own code).
extern const Transport kUsb20Transport;
extern const Transport kUsb30Transport;
extern const Transport kVirtualTransport;
