// The kf packet stream inside the driver: status marks, the header check, the field start, the payload
// descrambler and the walk of one transfer's packets that the worker makes.
#pragma once

#include <cstdint>

#include "records/packet_header.h"

struct _DEVICE;
struct _CAMERA;
struct CameraLocal;
struct FLD;

constexpr uint16_t kKfMarkNormal = 0xDEDA;
constexpr uint16_t kKfMarkOverflow = 0xBEDA;    // the camera's FIFO ran over: logged, the packet is taken
constexpr uint16_t kKfMarkSnapshotPos = 0xBEBE; // snapshot input, positive edge
constexpr uint16_t kKfMarkSnapshotNeg = 0xBABA; // snapshot input, negative edge
constexpr uint32_t kKfMaxPacketIndex = 100000;

// Bus time stamp of a packet header in seconds; host time in seconds (milliseconds resolution).
double uCYCLE_TIMES(uint32_t stamp);
double ugetSysTime();

// 1 to take the packet, 0 to refuse it. Signals the snapshot events of the handle's camera and clears the
// status mark of a packet it takes, so that a packet is never taken twice.
bool kf_IsNormalPH(_DEVICE* h, _CAMERA* camera, IH* packet);
// The kb field start, with the camera time moved on by half a counter turn when it is far behind the host.
int kf_CheckFieldBuffer(_CAMERA* camera, FLD*& field, const IH* first);
// XORs the payload's 16-bit words with the LFSR table (at most its length).
void kf_descramble(uint8_t* payload, int64_t bytes);

// The worker's own state between transfers.
struct KfPacketWalk {
    int32_t frame = 0xFFFFF; // the open field's frame number
    int slot = -1;           // and mode slot
    uint32_t previous = 0;   // index of the last packet taken
    bool open = false;
};
// Walks the `packets` packets of one transfer (each `chunk` bytes) into ring fields and hands completed
// fields over. False when a field buffer cannot be had (the worker ends).
bool kf_walk_transfer(_DEVICE* h, _CAMERA* camera, CameraLocal& local, KfPacketWalk& walk, uint8_t* bytes,
                      int64_t chunk, int32_t packets, int (*unpack)(_CAMERA*, FLD*&, IH*));
