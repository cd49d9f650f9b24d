# The second compiler: Debian's clang, targeting the same 64-bit Windows ABI as
# the GCC build (cmake/mingw-w64-x86_64.cmake), on the same MinGW-w64 headers and
# import libraries and the same libstdc++ (the posix thread model's), linked by
# LLVM's own linker. It catches what one compiler alone lets through.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VQ_MINGW_PREFIX x86_64-w64-mingw32)
set(VQ_CLANG_SUFFIX -14 CACHE STRING "Suffix of the clang programs (Debian installs clang-14)")
set(CMAKE_C_COMPILER   clang${VQ_CLANG_SUFFIX})
set(CMAKE_CXX_COMPILER clang++${VQ_CLANG_SUFFIX})
set(CMAKE_C_COMPILER_TARGET   ${VQ_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${VQ_MINGW_PREFIX})
set(CMAKE_RC_COMPILER  ${VQ_MINGW_PREFIX}-windres)

# The MinGW-w64 headers and libraries are the sysroot. Without one, clang looks
# beside the cross gcc, takes /usr as the base and puts the host's /usr/include
# on the include path, which must never reach a Windows build.
set(CMAKE_SYSROOT /usr/${VQ_MINGW_PREFIX})

# Debian keeps the cross libstdc++ and libgcc in a folder named like "12-posix",
# which clang does not recognise as a GCC version: name it explicitly, newest
# first. Its headers become clang's C++ standard library; at link time it
# supplies crtbegin.o/crtend.o (-B), libstdc++, libgcc and libgcc_eh (-L).
file(GLOB VQ_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${VQ_MINGW_PREFIX}/*-posix)
list(SORT VQ_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET VQ_MINGW_GCC_DIRS 0 VQ_MINGW_GCC_DIR)
if(NOT EXISTS ${VQ_MINGW_GCC_DIR}/include/c++)
  message(FATAL_ERROR "No posix-thread MinGW-w64 GCC under /usr/lib/gcc/${VQ_MINGW_PREFIX}: "
                      "install g++-mingw-w64-x86-64-posix (scripts/install-deps)")
endif()
set(VQ_CXX_STDLIB_FLAGS
  "-stdlib++-isystem ${VQ_MINGW_GCC_DIR}/include/c++"
  "-stdlib++-isystem ${VQ_MINGW_GCC_DIR}/include/c++/${VQ_MINGW_PREFIX}"
  "-stdlib++-isystem ${VQ_MINGW_GCC_DIR}/include/c++/backward")
string(JOIN " " CMAKE_CXX_FLAGS_INIT ${VQ_CXX_STDLIB_FLAGS})
# -pthread links winpthread, which the posix model's libstdc++ calls into.
set(VQ_LINK_FLAGS "-fuse-ld=lld -B${VQ_MINGW_GCC_DIR} -L${VQ_MINGW_GCC_DIR} -pthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT    ${VQ_LINK_FLAGS})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${VQ_LINK_FLAGS})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${VQ_LINK_FLAGS})

set(CMAKE_FIND_ROOT_PATH /usr/${VQ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine through a wrapper that points Wine at the bench's private
# prefix and display (see scripts/wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
