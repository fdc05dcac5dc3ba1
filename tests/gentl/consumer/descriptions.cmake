# TQ_GENTL_DESCRIPTIONS_ENV: while the repository holds only a placeholder device description file (no camera
# section), the harness is told so, and skips the remote-device descriptions with that reason instead of
# failing on DevGetPort; with a generated file the descriptions are checked.
set(TQ_GENTL_DESCRIPTIONS_ENV "")
set(_tq_placeholder "${CMAKE_SOURCE_DIR}/resources/Telqa_gentl.xml")
if(EXISTS "${_tq_placeholder}")
    file(READ "${_tq_placeholder}" _tq_text LIMIT 65536)
    string(FIND "${_tq_text}" "<!--Camera model " _tq_marker)
    if(_tq_marker EQUAL -1)
        set(TQ_GENTL_DESCRIPTIONS_ENV "TQ_GENTL_NO_DESCRIPTIONS=1")
    endif()
endif()
