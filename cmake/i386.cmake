# The 32-bit x86 Linux build's settings and dependencies (cmake/linux-i686.cmake
# is its toolchain; scripts/build-i386 prepares the dependencies).
set(VARNEL_CROSS_INCLUDE "" CACHE PATH
    "Folder holding only the include trees of Boost, nlohmann/json, {fmt} and CLI11")
set(VARNEL_CROSS_FFTW "" CACHE PATH "Install prefix of single-precision FFTW built for i386")
if(NOT IS_DIRECTORY "${VARNEL_CROSS_INCLUDE}/boost" OR NOT EXISTS "${VARNEL_CROSS_FFTW}/lib/libfftw3f.a")
  message(FATAL_ERROR "The i386 build is made by scripts/build-i386, which prepares "
                      "VARNEL_CROSS_INCLUDE and VARNEL_CROSS_FFTW")
endif()

# -O2 as the native build has it (the engine's own -O3 is set by its target),
# without debug information: the tree builds in less time, and a failure is
# read from the native build.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

include(${CMAKE_CURRENT_LIST_DIR}/cross-deps.cmake)
varnel_cross_deps(${VARNEL_CROSS_INCLUDE} ${VARNEL_CROSS_FFTW})

# The tests' programs are started under the same emulator as the tests (see
# tests/support/portable.h); discovery runs at test time, so that the build
# runs nothing under emulation.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
