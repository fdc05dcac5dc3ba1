# Embedded resources: one list of (id, blob base name, file under resources/, trailer). From it the build
# generates an assembler file that embeds each file between exported <base>_start and <base>_end
# symbols, followed by its trailer, and the C++ table that maps ids to blobs. Trailer TEXT is "-en ", NUL, LF
# (the timing texts); XML is NUL, LF only, so that a served description file has nothing after its root element.
set(TQ_RESOURCES
    4   _binary____bin_G814_TM0                         G814.TM                    TEXT
    101 _binary____bin_KF9P_TM0                         KF9P.TM                    TEXT
    102 _binary____bin_B285_TM0                         B285.TM                    TEXT
    103 _binary____bin_KF9PS_TM0                        KF9PS.TM                   TEXT
    104 _binary____bin_B282_TM0                         B282.TM                    TEXT
    105 _binary____bin_B252_TM0                         B252.TM                    TEXT
    106 _binary____bin_B421_TM0                         B421.TM                    TEXT
    107 _binary____bin_B413_TM0                         B413.TM                    TEXT
    108 _binary____bin_B456_TM0                         B456.TM                    TEXT
    109 _binary____bin_B274_TM0                         B274.TM                    TEXT
    110 _binary____bin_B112_TM0                         B112.TM                    TEXT
    111 _binary____bin_B160_TM0                         B160.TM                    TEXT
    112 _binary____bin_B655_TM0                         B655.TM                    TEXT
    113 _binary____bin_kv282_tm0                        kv282.tm                   TEXT
    114 _binary____bin_KH_MT9P031_TM0                   KH_MT9P031.TM              TEXT
    115 _binary____bin_KH_EV76C560_TM0                  KH_EV76C560.TM             TEXT
    116 _binary____bin_KH_MT9V034_TM0                   KH_MT9V034.TM              TEXT
    117 _binary____Include_Telqa_gentl_xml0             Telqa_gentl.xml            XML
    118 _binary____Include_Brimcode_GenTL_System_xml0   Brimcode_GenTL_System.xml  XML
    119 _binary____Include_brimcode_GenTL_Interface_xml0 brimcode_GenTL_Interface.xml XML
    120 _binary____Include_brimcode_GenTL_Device_xml0   brimcode_GenTL_Device.xml  XML
    121 _binary____Include_brimcode_GenTL_Stream_xml0   brimcode_GenTL_Stream.xml  XML
    122 _binary____bin_L112_TM0                         L112.TM                    TEXT
    123 _binary____bin_N11K_TM0                         N11K.TM                    TEXT
    124 _binary____bin_N16K_TM0                         N16K.TM                    TEXT
    125 _binary____bin_L674_TM0                         L674.TM                    TEXT
    126 _binary____bin_L215_TM0                         L215.TM                    TEXT
    127 _binary____bin_KD_EV76C560_TM0                  KD_EV76C560.TM             TEXT
    128 _binary____bin_KF_MT9J003_TM0                   KF_MT9J003.TM              TEXT
    129 _binary____bin_KD_CMV4000_TM0                   KD_CMV4000.TM              TEXT
    130 _binary____bin_KD_CMV2000_TM0                   KD_CMV2000.TM              TEXT
    131 _binary____bin_KD_CMV300_TM0                    KD_CMV300.TM               TEXT
    133 _binary____bin_KD_VITA1300_TM0                  KD_VITA1300.TM             TEXT
    134 _binary____bin_U3V_TM0                          U3V.TM                     TEXT
    135 _binary____bin_KD_EV76C570_TM0                  KD_EV76C570.TM             TEXT
)

# Timing texts of the USB 2.0 cameras: the build appends a stand-in controller program and FPGA
# bitstream to each (tools/tm_images, fixed seeds) and embeds the result from the build tree.
# File, the bcdDevice its program reports after reset, seed.
set(TQ_GENERATED_RESOURCES
    KF9P.TM       3 0x4B463950
    KF9PS.TM      5 0x4B465053
    KF_MT9J003.TM 7 0x4B464A33
)

# A generator that runs once in the build and makes a resource the library embeds: it compiles without the
# sanitizers' instrumentation and debug information, at -O1, in every build (its instrumented compile was about
# 30 s of make test's CPU). What it makes is the same in each pass, and the feature catalogue and checks that
# tq_gentl_xml runs are tested, instrumented, in test_gentl_description.
function(_tq_build_tool target)
    target_compile_options(${target} PRIVATE -O1 -g0)
    if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
        target_compile_options(${target} PRIVATE -fno-sanitize=all)
    endif()
endfunction()

# Adds the rules that make the generated timing texts; answers their files in `out_files`.
function(_tq_generated_resources out_files)
    if(NOT TARGET tq_tm_images)
        add_executable(tq_tm_images "${CMAKE_SOURCE_DIR}/tools/tm_images/tm_images.cpp")
        target_compile_options(tq_tm_images PRIVATE ${TQ_WARNINGS})
        _tq_build_tool(tq_tm_images)
    endif()
    set(files "")
    list(LENGTH TQ_GENERATED_RESOURCES len)
    math(EXPR last "${len} - 1")
    foreach(i RANGE 0 ${last} 3)
        math(EXPR j "${i} + 1")
        math(EXPR k "${i} + 2")
        list(GET TQ_GENERATED_RESOURCES ${i} file)
        list(GET TQ_GENERATED_RESOURCES ${j} bcd)
        list(GET TQ_GENERATED_RESOURCES ${k} seed)
        set(out "${CMAKE_BINARY_DIR}/resources/${file}")
        add_custom_command(OUTPUT "${out}"
            COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/resources"
            COMMAND tq_tm_images "${CMAKE_SOURCE_DIR}/resources/${file}" "${out}" ${bcd} ${seed}
            DEPENDS tq_tm_images "${CMAKE_SOURCE_DIR}/resources/${file}"
                    "${CMAKE_SOURCE_DIR}/tools/tm_images/stand_in_image.h"
            COMMENT "Timing text ${file} with its stand-in images"
            VERBATIM)
        list(APPEND files "${file}")
    endforeach()
    set(${out_files} "${files}" PARENT_SCOPE)
endfunction()

# The device description file (resource 117): generated by tools/gentl_xml from the feature catalogue, core's
# model names, the GenTL identification rows and the section list, which it checks first (a failed check stops
# the build and names the row). Answers its file name in `out_file`.
function(_tq_gentl_description out_file)
    if(NOT TARGET tq_gentl_xml)
        add_executable(tq_gentl_xml
            "${CMAKE_SOURCE_DIR}/tools/gentl_xml/gentl_xml.cpp"
            "${CMAKE_SOURCE_DIR}/tools/gentl_xml/catalogue.cpp"
            "${CMAKE_SOURCE_DIR}/tools/gentl_xml/checks.cpp")
        target_include_directories(tq_gentl_xml PRIVATE "${CMAKE_SOURCE_DIR}/src")
        target_compile_options(tq_gentl_xml PRIVATE ${TQ_WARNINGS})
        _tq_build_tool(tq_gentl_xml)
    endif()
    set(out "${CMAKE_BINARY_DIR}/resources/Telqa_gentl.xml")
    add_custom_command(OUTPUT "${out}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/resources"
        COMMAND tq_gentl_xml "${out}"
        DEPENDS tq_gentl_xml
        COMMENT "Device description file Telqa_gentl.xml"
        VERBATIM)
    set(${out_file} "Telqa_gentl.xml" PARENT_SCOPE)
endfunction()

function(tq_generate_resources out_asm out_table)
    _tq_generated_resources(generated)
    _tq_gentl_description(description)
    set(asm "/* Generated from cmake/resources.cmake: the embedded resource blobs. */\n")
    string(APPEND asm "    .section .rodata.tq_resources,\"a\"\n")
    set(decls "")
    set(rows "")
    set(files "")
    list(LENGTH TQ_RESOURCES len)
    math(EXPR last "${len} - 1")
    foreach(i RANGE 0 ${last} 4)
        math(EXPR j "${i} + 1")
        math(EXPR k "${i} + 2")
        math(EXPR t "${i} + 3")
        list(GET TQ_RESOURCES ${i} id)
        list(GET TQ_RESOURCES ${j} base)
        list(GET TQ_RESOURCES ${k} file)
        list(GET TQ_RESOURCES ${t} trailer)
        if(file IN_LIST generated OR file STREQUAL description)
            set(path "${CMAKE_BINARY_DIR}/resources/${file}")
        else()
            set(path "resources/${file}")
        endif()
        if(NOT file STREQUAL description)
            list(APPEND files "${CMAKE_SOURCE_DIR}/resources/${file}")
        endif()
        if(file IN_LIST generated OR file STREQUAL description)
            list(APPEND files "${path}")
        endif()
        string(APPEND asm "    .globl ${base}_start\n    .type ${base}_start, @object\n${base}_start:\n")
        string(APPEND asm "    .incbin \"${path}\"\n")
        if(trailer STREQUAL "TEXT")
            string(APPEND asm "    .ascii \"-en \"\n")
        elseif(NOT trailer STREQUAL "XML")
            message(FATAL_ERROR "resource ${id}: trailer must be TEXT or XML, not '${trailer}'")
        endif()
        string(APPEND asm "    .byte 0, 10\n")
        string(APPEND asm "    .globl ${base}_end\n    .type ${base}_end, @object\n${base}_end:\n")
        string(APPEND decls "extern \"C\" const char ${base}_start[];\nextern \"C\" const char ${base}_end[];\n")
        string(APPEND rows "    {${id}, \"${base}\", ${base}_start, ${base}_end},\n")
    endforeach()
    string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")
    set(table "// Generated from cmake/resources.cmake: resource id to embedded blob.\n")
    string(APPEND table "#include \"platform/resources.h\"\n\n${decls}\n")
    string(APPEND table "const ResourceBlob kResourceBlobs[] = {\n${rows}};\n")
    string(APPEND table "const int kResourceBlobCount = sizeof(kResourceBlobs) / sizeof(kResourceBlobs[0]);\n")
    file(WRITE "${out_asm}.tmp" "${asm}")
    file(WRITE "${out_table}.tmp" "${table}")
    configure_file("${out_asm}.tmp" "${out_asm}" COPYONLY)
    configure_file("${out_table}.tmp" "${out_table}" COPYONLY)
    set(TQ_RESOURCE_FILES "${files}" PARENT_SCOPE)
endfunction()
