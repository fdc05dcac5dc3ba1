// The family table functions that hardware initialisation chooses from, replaceable as a set.
#pragma once

struct _DEVICE;
struct _CAMERA;

using FamilyFiller = int (*)(_DEVICE* h, _CAMERA* camera);

struct FamilyFillers {
    FamilyFiller kb, kl, nb, kv, kf, kh, kd, kj;
};

// The fillers in use: the families' own by default; tests put stand-ins in.
FamilyFillers& family_fillers();
void reset_family_fillers();
