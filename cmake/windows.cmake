# The Windows build's settings and dependencies (scripts/build-windows
# prepares them).
set(VARNEL_WIN_INCLUDE "" CACHE PATH
    "Folder holding only the include trees of Boost, nlohmann/json, {fmt} and CLI11")
set(VARNEL_WIN_FFTW "" CACHE PATH "Install prefix of single-precision FFTW built for Windows")
set(VARNEL_WIN_WINNT 0x0601 CACHE STRING "Oldest Windows version supported (_WIN32_WINNT)")
if(NOT IS_DIRECTORY "${VARNEL_WIN_INCLUDE}/boost" OR NOT EXISTS "${VARNEL_WIN_FFTW}/lib/libfftw3f.a")
  message(FATAL_ERROR "The Windows build is made by scripts/build-windows, which prepares "
                      "VARNEL_WIN_INCLUDE and VARNEL_WIN_FFTW")
endif()

add_compile_definitions(_WIN32_WINNT=${VARNEL_WIN_WINNT} WINVER=${VARNEL_WIN_WINNT} NOMINMAX
                        WIN32_LEAN_AND_MEAN)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  # The 64-bit Windows build exists only to run the tests under a 64-bit Wine
  # (scripts/build-windows --test on a machine that runs no 32-bit code): its
  # vendor libraries are the stand-ins built beside it, for the same width.
  add_compile_definitions(VARNEL_VENDOR_LIBS_ANY_WIDTH)
endif()

# -O2 as the native build has it (the engine's own -O3 is set by its target);
# GCC 12's -O3 warns falsely inside Beast's inflate tables.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

# SSE2 arithmetic as on the 64-bit build: the same rounding (no x87 excess
# precision), and the per-bin loops vectorise. Every PC that runs a supported
# Windows has it.
add_compile_options(-msse2 -mfpmath=sse)

include(${CMAKE_CURRENT_LIST_DIR}/cross-deps.cmake)
varnel_cross_deps(${VARNEL_WIN_INCLUDE} ${VARNEL_WIN_FFTW})
# Boost.Asio's sockets.
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)

# Paths built into the tests are read by Windows programs under Wine, where
# the host's root is the drive Z:.
set(VARNEL_TEST_PATH_PREFIX "Z:")

# Test discovery runs the test programs: under Wine, at test time rather than
# during the build, so the build needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
