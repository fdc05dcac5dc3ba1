// The family table functions that hardware initialisation chooses from, replaceable as a set.
#pragma once

struct _DEVICE;
struct _CAMERA;

using FamilyFiller = int (*)(_DEVICE* h, _CAMERA* camera);

struct FamilyFillers {
    FamilyFiller kb, kl, nb, kv, kf, kh, kd, kj;
};

// The families' own fillers.
const FamilyFillers& own_family_fillers();
// Test seam: the fillers hardware initialisation uses from now on (kept by the caller while in use); nullptr
// restores the families' own.
void set_family_fillers(const FamilyFillers* fillers);
