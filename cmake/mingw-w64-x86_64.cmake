# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (POSIX threads
# flavour).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZIPCATALOG_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZIPCATALOG_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZIPCATALOG_MINGW_TRIPLE}-g++-posix)

set(CMAKE_FIND_ROOT_PATH /usr/${ZIPCATALOG_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC runtime, libstdc++ and winpthreads go into the executable, so it
# needs no DLL beyond those Windows itself provides.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
