# Run by ctest before the tests of a build (CTestCustom.cmake): removes the shared-memory objects and
# lock files left under this build's prefix by an earlier run. The power-cut and process tests kill
# cameras' owners on purpose, so their contexts outlive the run; an older build's context may have
# another size, and the next run's open would then refuse it instead of testing anything.
#   cmake -DTQ_SHM_GLOB=/dev/shm/t<tag>_* -P shm_clean.cmake
if(NOT TQ_SHM_GLOB MATCHES "^/dev/shm/t[0-9a-f]+_\\*$")
    message(FATAL_ERROR "shm_clean: unexpected pattern '${TQ_SHM_GLOB}'")
endif()
file(GLOB stale "${TQ_SHM_GLOB}")
if(stale)
    file(REMOVE ${stale})
endif()
