// Table functions of the CCD families: each fills the family table of a camera, starting from
// its base family's table.
#pragma once

struct _DEVICE;
struct _CAMERA;

int kb_InitFtbl(_DEVICE* h, _CAMERA* camera); // the base of every family
int kl_InitFtbl(_DEVICE* h, _CAMERA* camera); // kb + cooler extension
int kv_InitFtbl(_DEVICE* h, _CAMERA* camera); // kb + kv operations
int kj_InitFtbl(_DEVICE* h, _CAMERA* camera); // overlays the test-pattern source on a filled table
