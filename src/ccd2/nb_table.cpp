// The nb driver's table. Its operations are not in this build yet: the table stays as it is.
#include "ccd2/families.h"

int nb_InitFtbl(_DEVICE*, _CAMERA*) {
    return 0;
}
