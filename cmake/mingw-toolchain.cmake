# Cross build for 64-bit Windows with Debian's MinGW-w64 GCC (posix thread model,
# which std::thread needs), against the static libraries that
# scripts/windows/deps.sh builds. Tests run under Wine.
#
#   cmake -S . -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-toolchain.cmake \
#     -DTAVRIN_DEPS_PREFIX="$(bash scripts/windows/deps.sh)"

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVRIN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVRIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVRIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVRIN_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TAVRIN_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TAVRIN_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# The dependency prefix: -DTAVRIN_DEPS_PREFIX, else the environment, else the
# last prefix deps.sh completed. try_compile projects get it passed on.
if(NOT TAVRIN_DEPS_PREFIX)
  if(DEFINED ENV{TAVRIN_DEPS_PREFIX})
    set(TAVRIN_DEPS_PREFIX "$ENV{TAVRIN_DEPS_PREFIX}")
  elseif(DEFINED ENV{TAVRIN_CACHE})
    set(TAVRIN_DEPS_PREFIX "$ENV{TAVRIN_CACHE}/deps/windows-x86_64")
  else()
    set(TAVRIN_DEPS_PREFIX "/var/cache/tavrin/deps/windows-x86_64")
  endif()
endif()
if(NOT IS_DIRECTORY "${TAVRIN_DEPS_PREFIX}")
  message(FATAL_ERROR "No Windows dependency prefix at ${TAVRIN_DEPS_PREFIX}: run scripts/windows/deps.sh")
endif()
set(TAVRIN_DEPS_PREFIX "${TAVRIN_DEPS_PREFIX}" CACHE PATH "Static Windows libraries (scripts/windows/deps.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_DEPS_PREFIX)

# When deps.sh has made a new prefix, a build folder configured against the old one
# would go on linking the old libraries (pkg-config and package results are cached):
# forget them so they are looked up again.
set(_tavrin_old "$CACHE{TAVRIN_DEPS_PREFIX_USED}")
if(_tavrin_old AND NOT _tavrin_old STREQUAL TAVRIN_DEPS_PREFIX)
  get_property(_tavrin_cached DIRECTORY PROPERTY CACHE_VARIABLES)
  foreach(_tavrin_var IN LISTS _tavrin_cached)
    if(_tavrin_var MATCHES "^TAVRIN_")
      continue()
    endif()
    set(_tavrin_value "$CACHE{${_tavrin_var}}")
    string(FIND "${_tavrin_value}" "${_tavrin_old}/" _tavrin_at)
    if(_tavrin_var MATCHES "^__pkg_config_checked_" OR _tavrin_value STREQUAL _tavrin_old OR _tavrin_at EQUAL 0)
      unset(${_tavrin_var} CACHE)
    endif()
  endforeach()
endif()
set(TAVRIN_DEPS_PREFIX_USED "${TAVRIN_DEPS_PREFIX}" CACHE INTERNAL "")

# Libraries and headers come from the compiler's sysroot and the prefix only,
# programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVRIN_MINGW_TRIPLET} "${TAVRIN_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix's .pc files only (they carry the full static link
# line), never the build machine's libcurl or json-c.
set(ENV{PKG_CONFIG_LIBDIR} "${TAVRIN_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe: no libstdc++, libgcc or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(TAVRIN_WINE wine)
if(TAVRIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEDEBUG=-all ${TAVRIN_WINE})
endif()
