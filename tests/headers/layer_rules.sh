# The layer rules of src/, read by check_layers.sh (includes) and check_link_layers.sh (symbols). From the ground
# up: platform, records, imaging, flashfs; core with transport (the one pair that reaches both ways: core opens
# cameras through the transports, which work on core's device handle); the sensor layer; the families (ccd,
# then cmos, then ccd2); the camera catalogue that joins them; the tq interface and the GenTL producer above it.
# Sourced by bash; defines arrays only.

# folder: the folders it may include from and call into (tqcam/ is the public include/ folder, which holds
# declarations only: a call into a function it declares is a call into the folder that defines it).
RULES=(
    "platform:platform tqcam"
    "records:records tqcam"
    "imaging:imaging records platform tqcam"
    "flashfs:flashfs platform tqcam"
    "core:core transport flashfs imaging records platform tqcam"
    "transport:transport core records platform tqcam"
    "sal:sal core transport imaging records platform tqcam"
    # The kl cooler tuning reads and writes its own copy on the camera's flash volume.
    "ccd:ccd core transport flashfs imaging records platform tqcam"
    "cmos:cmos ccd sal core transport imaging records platform tqcam"
    "ccd2:ccd2 cmos ccd sal core transport imaging records platform tqcam"
    "catalogue:catalogue ccd2 cmos ccd sal core transport imaging records platform tqcam"
    "api:api core imaging records platform tqcam"
    # The GenTL producer reaches the cameras through the tq calls.
    "gentl:gentl api core platform tqcam"
)

# The calls that run up (caller:callee:function), each to the library's one composition point: core reads the
# camera catalogue that src/catalogue joins above the families.
UPWARD_CALLS=(
    "core:catalogue:own_camera_catalogue()"
)
