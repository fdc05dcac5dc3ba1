# Debian's libusb-1.0 (pkg-config) and iniparser (no .pc file; its .a is not PIC, so the .so is used).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)

find_path(INIPARSER_INCLUDE_DIR iniparser.h PATH_SUFFIXES iniparser REQUIRED)
find_library(INIPARSER_LIBRARY NAMES libiniparser.so iniparser REQUIRED)

add_library(tq_deps INTERFACE)
target_include_directories(tq_deps SYSTEM INTERFACE "${INIPARSER_INCLUDE_DIR}")
target_link_libraries(tq_deps INTERFACE PkgConfig::LIBUSB "${INIPARSER_LIBRARY}" Threads::Threads ${CMAKE_DL_LIBS} rt)

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
