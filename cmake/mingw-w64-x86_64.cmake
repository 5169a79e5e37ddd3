# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads):
#   cmake -S . -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DPython_EXECUTABLE=/path/to/host/python3
# The host interpreter only lends its header tree (see cmake/windows/cross.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RC_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix variant: std::thread and std::mutex need the winpthreads model.
set(CMAKE_C_COMPILER ${RC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RC_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${RC_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${RC_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(RC_MINGW_DLLTOOL ${RC_MINGW_TRIPLE}-dlltool)
set(RC_MINGW_OBJDUMP ${RC_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${RC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC cannot keep the stack 32-byte aligned on 64-bit Windows (GCC bug 54412),
# so AVX values it spills to the stack may sit on 16-byte boundaries; aligned
# vector moves there would fault. The assembler turns them into unaligned
# moves, which cost the same on aligned data.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

# libstdc++, libgcc and winpthreads go into each binary, so the .pyd and the
# test program need no mingw DLL beside them on the target.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
