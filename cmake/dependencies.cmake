# Debian's libusb-1.0 (pkg-config) and iniparser (no .pc file; its .a is not PIC, so the .so is used).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)

find_path(INIPARSER_INCLUDE_DIR iniparser.h PATH_SUFFIXES iniparser REQUIRED)
find_library(INIPARSER_LIBRARY NAMES libiniparser.so iniparser REQUIRED)

# tq_deps_common: everything but libusb's library itself, for white-box tests and the benchmarks,
# which link the USB camera simulator in its place.
add_library(tq_deps_common INTERFACE)
target_include_directories(tq_deps_common SYSTEM INTERFACE "${INIPARSER_INCLUDE_DIR}" ${LIBUSB_INCLUDE_DIRS})
target_link_libraries(tq_deps_common INTERFACE "${INIPARSER_LIBRARY}" Threads::Threads ${CMAKE_DL_LIBS} rt)
add_library(tq_deps INTERFACE)
target_link_libraries(tq_deps INTERFACE tq_deps_common PkgConfig::LIBUSB)

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
