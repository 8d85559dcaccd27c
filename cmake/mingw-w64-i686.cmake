# The 32-bit Windows build: what users get (the vendor's libraries are 32-bit).
set(VARNEL_WIN_HOST i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
