// Flash file manager engine: every table of the volume and its operations, for the engine's own units.
#pragma once

#include "flashfs/mfm_context.h"
#include "flashfs/mfm_dlt.h"
#include "flashfs/mfm_flt.h"
#include "flashfs/mfm_format.h"
#include "flashfs/mfm_ost.h"
#include "flashfs/mfm_pbt.h"
#include "flashfs/mfm_reclaim.h"
#include "flashfs/mfm_scan.h"
#include "flashfs/mfm_status.h"
#include "flashfs/mfm_system.h"
