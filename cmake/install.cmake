# What `cmake --install` (and `make install PREFIX=...`) puts under the prefix: the two libraries with their
# SOVERSION, the public headers under include/tqcam/, the Resources folder the library reads config.ini and
# override files from, the GenTL producer's .cti link in a folder of its own (the folder a consumer's
# GENICAM_GENTL64_PATH names), tqcam.pc for pkg-config and the CMake package tqcam (target tqcam::tqcam).
include(CMakePackageConfigHelpers)

set(TQ_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/tqcam")
set(TQ_GENTL_DIR "${CMAKE_INSTALL_LIBDIR}/tqcam/GenTL")

install(TARGETS tqcam EXPORT tqcamTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(TARGETS tqcam_gentl LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_SKIP)
install(DIRECTORY "${CMAKE_SOURCE_DIR}/include/tqcam" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
        FILES_MATCHING PATTERN "*.h")

# The texts and descriptions are carried inside the libraries: the folder starts empty, and a file put
# there takes the place of the library's own (the log says so).
install(DIRECTORY DESTINATION "${CMAKE_INSTALL_DATADIR}/tqcam/Resources")

# The .cti link points at the versioned producer, relative to its folder, so that the prefix can move.
file(RELATIVE_PATH tq_gentl_to_lib "/${TQ_GENTL_DIR}" "/${CMAKE_INSTALL_LIBDIR}")
install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TQ_GENTL_DIR}\")
    file(MAKE_DIRECTORY \"\${dir}\")
    file(CREATE_LINK \"${tq_gentl_to_lib}/libTelqa_GenTL.so.${PROJECT_VERSION_MAJOR}\" \"\${dir}/Telqa_GenTL.cti\"
         SYMBOLIC)
    message(STATUS \"Installing: \${dir}/Telqa_GenTL.cti\")")

# pkg-config: the prefix is found from the .pc file's own place, so that `--prefix` at install time holds.
file(RELATIVE_PATH TQ_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TQ_PC_TO_PREFIX "${TQ_PC_TO_PREFIX}")
configure_file("${CMAKE_SOURCE_DIR}/cmake/package/tqcam.pc.in" "${CMAKE_BINARY_DIR}/tqcam.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/tqcam.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(EXPORT tqcamTargets NAMESPACE tqcam:: DESTINATION "${TQ_CMAKE_PACKAGE_DIR}")
configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/package/tqcamConfig.cmake.in"
                              "${CMAKE_BINARY_DIR}/tqcamConfig.cmake" INSTALL_DESTINATION "${TQ_CMAKE_PACKAGE_DIR}")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/tqcamConfigVersion.cmake" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/tqcamConfig.cmake" "${CMAKE_BINARY_DIR}/tqcamConfigVersion.cmake"
        DESTINATION "${TQ_CMAKE_PACKAGE_DIR}")
