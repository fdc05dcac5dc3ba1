# Installs the build into a fresh prefix, checks what lies there, builds QUICK_START against it through
# pkg-config and through find_package(tqcam), and runs both programs on the simulated cameras (SIMULATOR_DIR
# holds the simulator that stands in for libusb). The build's C flags go to both builds, so that a sanitizer
# build's libraries meet a program built the same way.
string(RANDOM LENGTH 10 tag)
set(tmp "$ENV{TMPDIR}")
if(NOT tmp)
    set(tmp "/tmp")
endif()
set(work "${tmp}/tq_install_${tag}")
set(prefix "${work}/prefix")
set(problem "")

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        file(REMOVE_RECURSE "${work}")
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

run("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

set(lib "${prefix}/${LIBDIR}")
foreach(file "${INCLUDEDIR}/tqcam/tq.h" "${INCLUDEDIR}/tqcam/kv.h" "${INCLUDEDIR}/tqcam/tq_export.h"
             "${LIBDIR}/libtqcam.so" "${LIBDIR}/libtqcam.so.${SOVERSION}" "${LIBDIR}/libTelqa_GenTL.so.${SOVERSION}"
             "${LIBDIR}/tqcam/GenTL/Telqa_GenTL.cti" "${LIBDIR}/pkgconfig/tqcam.pc"
             "${LIBDIR}/cmake/tqcam/tqcamConfig.cmake" "${LIBDIR}/cmake/tqcam/tqcamConfigVersion.cmake"
             "${DATADIR}/tqcam/Resources")
    if(NOT EXISTS "${prefix}/${file}")
        string(APPEND problem "not installed: ${file}\n")
    endif()
endforeach()
# The SONAME carries the major version, and the .cti reaches the producer itself. The installed libraries carry no
# run path: the build tree's $ORIGIN/Libraries is where the simulator stands in for libusb, and an installed library
# would otherwise load a libusb from a Libraries/ folder beside it before the system's.
run("readelf" readelf -d "${lib}/libtqcam.so")
if(NOT run_output MATCHES "\\(SONAME\\)[^\n]*\\[libtqcam\\.so\\.${SOVERSION}\\]")
    string(APPEND problem "libtqcam.so has no SONAME libtqcam.so.${SOVERSION}:\n${run_output}\n")
endif()
foreach(library "libtqcam.so.${SOVERSION}" "libTelqa_GenTL.so.${SOVERSION}")
    run("readelf" readelf -d "${lib}/${library}")
    if(run_output MATCHES "\\((RUNPATH|RPATH)\\)")
        string(APPEND problem "${library} carries a run path:\n${run_output}\n")
    endif()
endforeach()
file(REAL_PATH "${lib}/tqcam/GenTL/Telqa_GenTL.cti" cti)
file(REAL_PATH "${lib}/libTelqa_GenTL.so.${SOVERSION}" producer)
if(NOT cti STREQUAL producer)
    string(APPEND problem "Telqa_GenTL.cti leads to ${cti}, not to ${producer}\n")
endif()

# Through pkg-config.
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
set(ENV{PKG_CONFIG_PATH} "${lib}/pkgconfig")
run("pkg-config" pkg-config --cflags --libs tqcam)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run("the pkg-config build" "${CC}" -std=c11 -Wall -Wextra -Werror ${c_flags} "${QUICK_START}" ${pc_flags}
    ${link_flags} "-Wl,-rpath,${lib}" -o "${work}/quick_start_pc")

# Through find_package.
run("configuring the find_package build" "${CMAKE_COMMAND}" -S "${CONSUMER}" -B "${work}/consumer"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DQUICK_START=${QUICK_START}" "-DCMAKE_C_COMPILER=${CC}"
    "-DCMAKE_C_FLAGS=${C_FLAGS} -Wall -Wextra -Werror" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run("the find_package build" "${CMAKE_COMMAND}" --build "${work}/consumer")

# Both programs on the simulated cameras: the simulator comes first on the library path. The open measures the
# link for a second; on a loaded machine (a sanitizer build above all) the simulated KF9P's link can measure
# below the camera's minimum, and the open answers 101: such a run is tried again, up to three times.
foreach(program "${work}/quick_start_pc" "${work}/consumer/quick_start")
    foreach(attempt 1 2 3)
        execute_process(COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${SIMULATOR_DIR}" "${program}"
                        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT err MATCHES "tqOpenDevice: 101\n")
            break()
        endif()
    endforeach()
    # The chart the simulated cameras show is far from black at the quick start's exposure.
    if(NOT rc EQUAL 0 OR NOT out MATCHES "frame [0-9]+: [1-9][0-9]* x [1-9][0-9]*, mean B [0-9]+ G [0-9]+ R [0-9]+\n"
       OR out MATCHES "mean B 0 G 0 R 0")
        string(APPEND problem "${program} exited with ${rc}:\n${out}\n${err}\n")
    endif()
endforeach()

file(REMOVE_RECURSE "${work}")
if(problem)
    message(FATAL_ERROR "${problem}")
endif()
message(STATUS "installed, and the quick start built through pkg-config and find_package runs")
