// How enumeration reaches the USB transports: one table per interface kind, replaceable in tests.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct _DEVICE;

struct UsbTransport {
    uint32_t (*list)(uint16_t* ids, uint32_t max);  // ids of attached cameras, bus << 8 | address
    void* (*open)(uint16_t id);                     // a transport context, or -1 as a pointer
    void (*fill_table)(_DEVICE* h);                 // fills h->ftbl
    HANDLE (*resource_mutex)(void* context);        // the device's resource mutex
    const char* (*instance_path)(void* context);    // 1024 bytes
    void* (*sensor_table)(void* context);           // SensorFtbl20* (USB 2.0) or SensorFtbl30* (USB 3.0)
    int (*user_id)(_DEVICE* h, char* out, int len); // USB 3.0 only: 1 when the camera has one
    uint32_t (*hardware_variant)(void* context);    // USB 2.0 only: the descriptor's release number
};

// The transport of interface kind 2 (USB 2.0) or 16 (USB 3.0).
const UsbTransport& usb_transport(uint8_t interface_kind);
// Replaces the transport of a kind; nullptr restores the built-in one.
void set_usb_transport(uint8_t interface_kind, const UsbTransport* transport);

// Built-in USB transports (filled in by the USB 2.0 and USB 3.0 transport code).
extern const UsbTransport kUsb20Transport;
extern const UsbTransport kUsb30Transport;
