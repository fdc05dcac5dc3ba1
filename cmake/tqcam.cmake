# Helpers that every folder uses: one OBJECT library per src/ folder, both shared libraries
# linked from the same objects, and one ctest entry per test executable.

set(TQ_WARNINGS -Wall -Wextra -Wno-unused-parameter)
set(TQ_TEST_COUNTER 0 CACHE INTERNAL "")
string(MD5 _tq_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_tq_build_hash}" 0 6 TQ_BUILD_TAG)
# Every ctest entry of this build opens cameras under "t<tag>_<n>_"; ctest clears what an earlier run of
# the same build folder left there before it starts.
set(_tq_shm_clean "${CMAKE_CURRENT_LIST_DIR}/shm_clean.cmake")
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/CTestCustom.cmake" @ONLY CONTENT [[
set(CTEST_CUSTOM_PRE_TEST "\"@CMAKE_COMMAND@\" -DTQ_SHM_GLOB=/dev/shm/t@TQ_BUILD_TAG@_* -P \"@_tq_shm_clean@\"")
]])

# The linker of executables (the tests, the example, the tools): mold (listed in
# .ci/debian-packages) when it is there. Every white-box test links all module objects; mold does it
# in half the CPU time of ld.bfd and a quarter of its wall time. The shared libraries keep the
# compiler's linker (mold does not record -Bsymbolic in their dynamic section, which
# tests/exports checks). TQCAM_LINKER=default keeps the compiler's linker for executables too.
set(TQCAM_LINKER "auto" CACHE STRING "Linker of executables: auto (mold when found), mold, lld, gold, bfd or default")
if(TQCAM_LINKER STREQUAL "auto")
    find_program(TQ_MOLD mold)
    if(TQ_MOLD)
        set(_tq_linker mold)
    else()
        set(_tq_linker default)
    endif()
else()
    set(_tq_linker "${TQCAM_LINKER}")
endif()
if(NOT _tq_linker STREQUAL "default")
    set(_tq_exe "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
    add_link_options("$<${_tq_exe}:-fuse-ld=${_tq_linker}>")
    if(_tq_linker STREQUAL "mold")
        # mold forks by default and leaves its parent before the work is done; without the fork its
        # time is counted in the build's CPU time (scripts/test.sh prints it).
        add_link_options("$<${_tq_exe}:LINKER:--no-fork>")
    endif()
endif()

# Debug information of the test executables' own sources (see tq_add_test); empty keeps the
# build type's (-g), for stepping through a test's own code in a debugger.
set(TQCAM_TEST_DEBUG_FLAGS "-g1" CACHE STRING "Compile options for the debug information of the tests' own sources")
# Optimisation of the tests' own sources (not of the library code they test, which keeps the build's):
# -Og compiles as fast as -O0 and runs faster; -O2 cost twice the compile time and three times under
# the sanitizers, for code that mostly sets up calls and compares results.
set(TQCAM_TEST_OPT_FLAGS "-Og" CACHE STRING "Compile options for the optimisation of the tests' own sources")
set(TQ_TEST_FLAGS ${TQCAM_TEST_OPT_FLAGS} ${TQCAM_TEST_DEBUG_FLAGS})
# Under UBSan the tests' own sources leave its checks out: they instrument every call, member access, reference
# binding and arithmetic step in GoogleTest's and the fixtures' code (vptr a tenth of their compile time there,
# null and alignment a fifth, the rest a tenth more), and would find undefined behaviour in test code only. A null
# pointer the test reads through still stops it (AddressSanitizer, which stays, reports the SEGV with its stack),
# and the library, which the tests check, keeps every check (the simulator leaves UBSan out too, see
# tq_add_usb_simulator).
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
    list(APPEND TQ_TEST_FLAGS -fno-sanitize=undefined)
endif()
# Each test executable's C++ sources compile as one unit (a unity build) over the precompiled header:
# GoogleTest's templates are then instantiated and compiled once per executable, not once per source.
# So names at file scope (in anonymous namespaces too) must be unique within one test executable;
# what several sources share belongs in their fixture header.
option(TQCAM_TEST_UNITY "Compile each test executable's sources as one unit" ON)

# The aggregate target tq_tests: every test executable (tq_add_test), the programs and libraries
# the other ctest entries run, and what they depend on; nothing else (no benchmarks, no seed
# writers). The sanitizer passes of `make test` build only it.
add_custom_target(tq_tests)

# The product modules and the USB camera simulator compile as a few unity translation units each
# (TQCAM_LIBRARY_UNITY): the same headers parsed again for every source cost most of their compile time, and
# a unit of many sources compiles in under half the CPU time. Every build does so, the shipped libraries too,
# so that the tests run the code that ships; -DTQCAM_LIBRARY_UNITY=OFF compiles one unit per source, which
# finds a source that compiles only beside another (a missing include).
# The sources are written as separate units: two of them may define the same name at file scope (an
# anonymous-namespace constant, a static helper). _tq_unity_groups puts such sources into different groups,
# so that a name is never defined twice in one unit, and a same-named helper with other parameters never
# becomes an overload that a call of the other source could pick. A source with compile options of its own
# compiles alone.
option(TQCAM_LIBRARY_UNITY "Compile each product module and the simulator as a few unity units" ON)
# TQCAM_UNITY_REVERSED (the ASan+UBSan pass of make test) takes the sources in the reverse order, so that the
# units change neighbours: a source that uses a name only a source before it in its unit declared or included
# fails in one of the two orders, unless a source on its other side brings the name in too. It costs nothing
# beyond the build that pass makes anyway; the headers are checked alone in tests/headers.
option(TQCAM_UNITY_REVERSED "Group the unity units' sources in the reverse order" OFF)

# The names a C++ source defines at file scope: macros, types, aliases, and the name before the first
# parenthesis or initialiser of a declaration that starts in the first column. Generous by design: a name
# read where none is defined only costs one more group.
function(_tq_file_scope_names file out leaks)
    file(READ "${file}" text)
    # A macro defined and not undefined again would reach the sources after it in a unit.
    string(REGEX MATCHALL "\n#[ ]*define[ ]" defines "\n${text}")
    string(REGEX MATCHALL "\n#[ ]*undef[ ]" undefs "\n${text}")
    list(LENGTH defines d)
    list(LENGTH undefs u)
    if(d GREATER u)
        set(${leaks} TRUE PARENT_SCOPE)
    else()
        set(${leaks} FALSE PARENT_SCOPE)
    endif()
    # Semicolons and brackets would cut or join CMake list elements.
    string(REPLACE ";" " " text "${text}")
    string(REPLACE "[" "(" text "${text}")
    string(REPLACE "]" ")" text "${text}")
    string(REGEX MATCHALL "\n[A-Za-z_#][^\n]*" lines "\n${text}")
    set(id "[A-Za-z_][A-Za-z0-9_]*")
    set(names "")
    foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        string(REGEX REPLACE "^template[ ]*<[^>]*>[ ]*" "" line "${line}")
        set(name "")
        if(line MATCHES "^#[ ]*define[ ]+(${id})")
            set(name "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^#|^using namespace|^namespace|^extern \"C\"[ ]*{|^(public|private|protected):")
        elseif(line MATCHES "^(struct|class|union|enum)[ ]+(class[ ]+|struct[ ]+)?(${id})")
            set(name "${CMAKE_MATCH_3}")
        elseif(line MATCHES "^using[ ]+(${id})[ ]*=")
            set(name "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^typedef.*[^A-Za-z0-9_](${id})[ ]*$")
            set(name "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^[^(]*[^A-Za-z0-9_(](${id})[ ]*\\(")
            set(name "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^[^=({]*[^A-Za-z0-9_](${id})[ ]*(=|{|$)")
            set(name "${CMAKE_MATCH_1}")
        endif()
        # The further declarators of one declaration: "int a = 1, b = 2".
        if(name AND NOT line MATCHES "^#")
            string(REGEX MATCHALL ",[ ]*${id}[ ]*=" more "${line}")
            foreach(m IN LISTS more)
                string(REGEX REPLACE "^,[ ]*(${id}).*" "\\1" m "${m}")
                list(APPEND names "${m}")
            endforeach()
        endif()
        if(name AND NOT name MATCHES "^(if|for|while|switch|return|sizeof|static_assert|alignas|decltype|operator|const|noexcept|override)$")
            list(APPEND names "${name}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES names)
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Puts each C++ source of the target into the first unity group that defines none of its file-scope names;
# a source that leaves a macro defined compiles alone.
function(_tq_unity_groups target)
    get_target_property(sources ${target} SOURCES)
    if(TQCAM_UNITY_REVERSED)
        list(REVERSE sources)
        set_target_properties(${target} PROPERTIES SOURCES "${sources}")
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    set(groups 0)
    foreach(src IN LISTS sources)
        if(NOT src MATCHES "\\.cpp$")
            continue()
        endif()
        get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${dir}")
        _tq_file_scope_names("${path}" names leaks)
        if(leaks)
            set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
            continue()
        endif()
        set(group 0)
        while(TRUE)
            set(free TRUE)
            foreach(name IN LISTS names)
                if(DEFINED _tq_unity_${group}_${name})
                    set(free FALSE)
                    break()
                endif()
            endforeach()
            if(free)
                break()
            endif()
            math(EXPR group "${group} + 1")
        endwhile()
        foreach(name IN LISTS names)
            set(_tq_unity_${group}_${name} 1)
        endforeach()
        if(group GREATER_EQUAL groups)
            math(EXPR groups "${group} + 1")
        endif()
        set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${target}_${group}")
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# tq_add_module(<name> SOURCES ... [GENTL_ONLY])
# Adds the OBJECT library tq_<name>; its objects go into libtqcam.so and libTelqa_GenTL.so
# (GENTL_ONLY: the GenTL producer only) and into every white-box test.
function(tq_add_module name)
    cmake_parse_arguments(M "GENTL_ONLY" "" "SOURCES" ${ARGN})
    add_library(tq_${name} OBJECT ${M_SOURCES})
    target_include_directories(tq_${name} PUBLIC "${CMAKE_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/src")
    target_compile_options(tq_${name} PRIVATE ${TQ_WARNINGS})
    target_compile_definitions(tq_${name} PRIVATE TQCAM_BUILDING_LIBRARY=1)
    target_link_libraries(tq_${name} PUBLIC tq_deps)
    if(TQCAM_LIBRARY_UNITY)
        _tq_unity_groups(tq_${name})
    endif()
    if(M_GENTL_ONLY)
        set_property(GLOBAL APPEND PROPERTY TQ_GENTL_MODULES tq_${name})
    else()
        set_property(GLOBAL APPEND PROPERTY TQ_MODULES tq_${name})
    endif()
endfunction()

function(_tq_shared_library target output modules)
    add_library(${target} SHARED)
    foreach(m IN LISTS modules)
        if(m)
            target_sources(${target} PRIVATE $<TARGET_OBJECTS:${m}>)
        endif()
    endforeach()
    target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>"
                                                "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
    target_link_libraries(${target} PRIVATE tq_deps)
    # In the build tree the run path puts the simulator in Libraries/ before the system's libusb; the installed
    # libraries carry none and use the system's.
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${output}
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR}
        LINKER_LANGUAGE CXX
        BUILD_RPATH "\$ORIGIN/Libraries"
        INSTALL_RPATH ""
        LINK_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/exports.map")
    target_link_options(${target} PRIVATE
        -Wl,-Bsymbolic -Wl,-z,defs -Wl,--enable-new-dtags
        -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map)
endfunction()

function(tq_add_shared_libraries)
    get_property(modules GLOBAL PROPERTY TQ_MODULES)
    get_property(gentl GLOBAL PROPERTY TQ_GENTL_MODULES)
    _tq_shared_library(tqcam tqcam "${modules}")
    list(APPEND gentl ${modules})
    _tq_shared_library(tqcam_gentl Telqa_GenTL "${gentl}")
    # GenTL consumers look for producers by the .cti suffix (GENICAM_GENTL64_PATH): a link beside the
    # library, so that its $ORIGIN/Libraries run path holds whichever name loads it.
    add_custom_command(TARGET tqcam_gentl POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -E create_symlink "$<TARGET_FILE_NAME:tqcam_gentl>"
                "$<TARGET_FILE_DIR:tqcam_gentl>/Telqa_GenTL.cti"
        VERBATIM)
endfunction()

# The tests' precompiled header (GoogleTest and the standard headers they use most), built once and
# reused by every test executable; its flags are those of a test source, so that the compiler accepts it.
function(_tq_test_pch)
    if(TARGET tq_test_pch)
        return()
    endif()
    add_library(tq_test_pch OBJECT "${CMAKE_SOURCE_DIR}/tests/support/test_pch.cpp")
    # Compiled as the test executables' sources are (-fPIE, not an object library's -fPIC), since the
    # compiler refuses a precompiled header whose predefined macros differ.
    set_target_properties(tq_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(tq_test_pch PRIVATE -fPIE ${TQ_WARNINGS} ${TQ_TEST_FLAGS})
    target_link_libraries(tq_test_pch PRIVATE GTest::gtest)
    target_precompile_headers(tq_test_pch PRIVATE "${CMAKE_SOURCE_DIR}/tests/support/test_pch.h")
endfunction()

# tq_add_test(<name> SOURCES ... [WHITEBOX] [GENTL] [TSAN] [LIBS ...] [LABELS ...])
# WHITEBOX links the module objects (internal headers visible); STANDALONE links neither library
# (it loads them itself); otherwise the test uses libtqcam.so (or libTelqa_GenTL.so with GENTL)
# through the public headers only.
# Each executable is one ctest entry with its own shared-memory name prefix.
# A new test needs nothing else: tq_add_test puts it in tq_tests (built by the sanitizer passes) and
# gives its sources the tests' compile flags. A new executable that only a ctest entry runs (not
# through tq_add_test) is in tq_tests too; a new tool that no test runs is kept out of the sanitizer
# passes by a name of the pattern in tq_finish_tests.
function(tq_add_test name)
    cmake_parse_arguments(T "WHITEBOX;GENTL;TSAN;STANDALONE;NO_GTEST_MAIN" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    if(TQCAM_TSAN_ONLY AND NOT T_TSAN)
        return()
    endif()
    add_executable(${name} ${T_SOURCES})
    add_dependencies(tq_tests ${name})
    target_compile_options(${name} PRIVATE ${TQ_WARNINGS})
    _tq_test_pch()
    target_precompile_headers(${name} REUSE_FROM tq_test_pch)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${TQCAM_TEST_UNITY} UNITY_BUILD_BATCH_SIZE 0)
    # C sources (the GenApi evaluator) compile on their own, without the C++ header.
    foreach(src IN LISTS T_SOURCES)
        if(src MATCHES "\\.c$")
            set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
    endforeach()
    target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
    # The tests' own sources carry line tables only (-g1: file, line and function in a failure's
    # or a sanitizer's stack trace, no variables); full debug information in them cost a third of
    # their compile time. The module objects they link keep the build's own -g.
    target_compile_options(${name} PRIVATE ${TQ_TEST_FLAGS})
    if(T_WHITEBOX)
        get_property(modules GLOBAL PROPERTY TQ_MODULES)
        if(T_GENTL)
            get_property(gentl GLOBAL PROPERTY TQ_GENTL_MODULES)
            list(APPEND modules ${gentl})
        endif()
        foreach(m IN LISTS modules)
            target_sources(${name} PRIVATE $<TARGET_OBJECTS:${m}>)
        endforeach()
        target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/src")
        # The USB camera simulator stands in for libusb, so the module objects never reach the host's USB.
        target_link_libraries(${name} PRIVATE tqsim tq_deps_common)
    elseif(T_STANDALONE)
        target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/include")
    elseif(T_GENTL)
        target_link_libraries(${name} PRIVATE tqcam_gentl)
    else()
        target_link_libraries(${name} PRIVATE tqcam)
    endif()
    if(T_NO_GTEST_MAIN)
        target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
    else()
        target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    endif()
    target_link_libraries(${name} PRIVATE ${T_LIBS} Threads::Threads)

    math(EXPR n "${TQ_TEST_COUNTER} + 1")
    set(TQ_TEST_COUNTER ${n} CACHE INTERNAL "")
    add_test(NAME ${name} COMMAND ${name})
    set(labels ${T_LABELS})
    if(T_TSAN)
        list(APPEND labels tsan)
    endif()
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "TQCAM_SHM_PREFIX=t${TQ_BUILD_TAG}_${n}_;TQCAM_RESOURCES=${CMAKE_CURRENT_BINARY_DIR}/${name}.resources/;${T_ENV}"
        LABELS "${labels}")
    _tq_clear_inherited_environment(${name})
endfunction()

# Every variable of the environment that the library, the simulator or a test reads. Each ctest entry starts
# with those it does not set itself unset, so that the caller's shell (TQSIM_SETUP=default after trying
# `make run`, a seed exported to replay a failure) changes no test's result. A new variable joins this list.
set(TQ_TEST_CLEARED_ENV
    # The library.
    TQCAM_SHM_PREFIX TQCAM_RESOURCES
    # The USB camera simulator.
    TQSIM_SETUP TQSIM_STORE TQSIM_WIRELOG TQSIM_KILL_AFTER_BYTES
    # GenTL consumers and the tests' own settings (their long runs and replays are run without ctest).
    GENICAM_GENTL64_PATH TQ_GENTL_FIND_CTI TQ_GENTL_NO_DESCRIPTIONS TQ_FIXED_LINK_RATE TQ_TEST_PARENT_RESOURCES
    TQSIM_STORE_TEST_CHILD TQ_KVFS_CHILD_IMAGE TQ_LINK_SEEDS TQ_SPARE_SWEEP_STRIDE
    TQ_CRASH_SEED TQ_CRASH_SEEDS TQ_CRASH_OPS TQ_CRASH_CONFIG TQ_CRASH_CUT TQ_CRASH_FAIL TQ_CRASH_SWEEP_RUNS
    TQ_CRASH_SWEEP_OPS TQ_CRASH_VERBOSE TQ_CRASH_DUMP
    TQ_POWERCUT_SEED TQ_POWERCUT_START TQ_POWERCUT_ROUNDS TQ_POWERCUT_SAVER TQ_POWERCUT_EEPROM_SAVER
    TQ_STRESS_SECONDS TQ_MIX_SEED TQ_MIX_ONLY TQ_MIX_REPORT)

# Unsets, for the ctest entry, each variable of TQ_TEST_CLEARED_ENV that its ENVIRONMENT does not name.
# ctest applies ENVIRONMENT_MODIFICATION after ENVIRONMENT: the entry's ENVIRONMENT is complete by now.
function(_tq_clear_inherited_environment test)
    get_test_property(${test} ENVIRONMENT env)
    set(unset "")
    foreach(var IN LISTS TQ_TEST_CLEARED_ENV)
        if(NOT "${env}" MATCHES "(^|;)${var}=")
            list(APPEND unset "${var}=unset:")
        endif()
    endforeach()
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${unset})
endfunction()

# Called once at the end of the top-level CMakeLists.txt: besides the test executables (added by
# tq_add_test), tq_tests builds every other executable and library of the tree, since ctest entries
# run some of them (the example, the export checks), except those no test runs: the benchmarks, the
# fuzzing seed writers (tq_*_seed), the libFuzzer targets (fuzz_*) and the syntax checks of the headers
# alone (tq_*headers_alone), which the plain pass's build makes. The TSan pass builds only its labelled
# tests and what they link.
function(_tq_targets_below dir out)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
        _tq_targets_below("${sub}" more)
        list(APPEND targets ${more})
    endforeach()
    set(${out} "${targets}" PARENT_SCOPE)
endfunction()

function(tq_finish_tests)
    # The simulator's sources come from several folders: grouped once all are added.
    if(TQCAM_LIBRARY_UNITY AND TARGET tqsim)
        _tq_unity_groups(tqsim)
    endif()
    if(TQCAM_TSAN_ONLY)
        return()
    endif()
    _tq_targets_below("${CMAKE_SOURCE_DIR}" targets)
    foreach(t IN LISTS targets)
        get_target_property(type ${t} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$")
            continue()
        endif()
        if(t MATCHES "^(tq_bench|tq_.*_seed|fuzz_.*|tq_.*headers_alone)$")
            continue()
        endif()
        add_dependencies(tq_tests ${t})
    endforeach()
endfunction()

# Shared-memory prefix for ctest entries that are not gtest executables (scripts, examples), and the
# variables of TQ_TEST_CLEARED_ENV that the entry does not set unset: called after its ENVIRONMENT is set.
function(tq_test_environment test_name)
    math(EXPR n "${TQ_TEST_COUNTER} + 1")
    set(TQ_TEST_COUNTER ${n} CACHE INTERNAL "")
    set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT "TQCAM_SHM_PREFIX=t${TQ_BUILD_TAG}_${n}_")
    _tq_clear_inherited_environment(${test_name})
endfunction()

# tq_add_usb_simulator(<target> SOURCES ...)
# The drop-in libusb-1.0.so.0 for tests and `make run`: compiled with the build's own flags (so the
# sanitizer builds get a sanitized simulator) and placed in <build>/Libraries, where the RUNPATH of
# libtqcam.so and libTelqa_GenTL.so finds it before the system's libusb. Nothing installs it.
function(tq_add_usb_simulator target)
    cmake_parse_arguments(S "" "" "SOURCES" ${ARGN})
    add_library(${target} SHARED ${S_SOURCES})
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME usb-1.0
        SOVERSION 0
        LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/Libraries"
        CXX_VISIBILITY_PRESET default
        VISIBILITY_INLINES_HIDDEN ON)
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/tests" ${LIBUSB_INCLUDE_DIRS})
    # Line tables only (-g1), as the tests' own sources: a stack trace through the simulator names file, line
    # and function; full debug information cost a quarter of its compile time.
    target_compile_options(${target} PRIVATE ${TQ_WARNINGS} -g1)
    # Under UBSan the simulator leaves the undefined-behaviour checks out, as the tests' own sources leave out
    # three of them: they would find undefined behaviour in the simulator only, and cost a third of its compile
    # time there. AddressSanitizer still checks every byte it writes into the library's buffers.
    if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
        target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
    endif()
    target_link_libraries(${target} PUBLIC Threads::Threads)
    add_dependencies(tqcam ${target})
    add_dependencies(tqcam_gentl ${target})
endfunction()
