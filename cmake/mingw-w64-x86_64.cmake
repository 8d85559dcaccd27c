# A 64-bit Windows build of the same sources, for running the tests under a
# 64-bit Wine on machines whose kernel runs no 32-bit code.
set(VARNEL_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
