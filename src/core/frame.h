// Frame and field records as the device core sees them: the one declaration lives with the converters.
#pragma once

#include "imaging/frame_record.h"
