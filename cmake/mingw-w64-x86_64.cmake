# Cross-builds the Windows program with Debian's mingw-w64 (the POSIX-threads variant, for
# std::thread). The C++ runtime, libgcc and winpthread are linked statically, so the .exe runs
# on a Windows machine with nothing installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tarnwick_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tarnwick_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tarnwick_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${tarnwick_triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${tarnwick_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Runs the unit tests' discovery and the like under Wine when asked.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
