# Cross compiling for Windows with Debian's MinGW-w64, the -posix compilers
# (the -win32 ones lack std::thread and std::mutex). Included by the
# toolchain files, which set VARNEL_WIN_HOST and CMAKE_SYSTEM_PROCESSOR.
# Everything is linked statically, so the programs and the stand-in DLLs need
# no runtime DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VARNEL_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNEL_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNEL_WIN_HOST}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VARNEL_WIN_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
