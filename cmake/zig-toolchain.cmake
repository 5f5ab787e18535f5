# Static musl cross builds with Zig's clang (scripts/cross/toolchain.sh) against the
# libraries built by scripts/cross/deps.sh.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-toolchain.cmake -DTAVRIN_TARGET=mipsel-linux-musl ...
# TAVRIN_TARGET (a triple of scripts/cross/targets.tsv) and TAVRIN_DEPS_PREFIX
# (default: the prefix deps.sh built for the target) come from cache variables or the
# environment.

# try_compile projects re-read this file: hand the settings on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_TARGET TAVRIN_DEPS_PREFIX)

if(NOT TAVRIN_TARGET)
  set(TAVRIN_TARGET "$ENV{TAVRIN_TARGET}")
endif()
if(NOT TAVRIN_TARGET)
  message(FATAL_ERROR "zig-toolchain: set TAVRIN_TARGET (a triple of scripts/cross/targets.tsv)")
endif()
set(TAVRIN_TARGET "${TAVRIN_TARGET}" CACHE STRING "musl target triple")

set(_tavrin_scripts "${CMAKE_CURRENT_LIST_DIR}/../scripts/cross")

# The target's row of the targets file: its qemu-user program and CPU model.
file(STRINGS "${_tavrin_scripts}/targets.tsv" _tavrin_rows REGEX "^[^#]")
set(_tavrin_columns "")
set(_tavrin_row "")
foreach(_line IN LISTS _tavrin_rows)
  string(REPLACE "\t" ";" _fields "${_line}")
  list(GET _fields 0 _first)
  if(_first STREQUAL "triple")
    set(_tavrin_columns "${_fields}")
  elseif(_first STREQUAL TAVRIN_TARGET)
    set(_tavrin_row "${_fields}")
  endif()
endforeach()
if(NOT _tavrin_row)
  message(FATAL_ERROR "zig-toolchain: unknown TAVRIN_TARGET '${TAVRIN_TARGET}' (not in scripts/cross/targets.tsv)")
endif()
foreach(_column qemu qemu_cpu)
  list(FIND _tavrin_columns ${_column} _at)
  list(GET _tavrin_row ${_at} _tavrin_${_column})
  if(_tavrin_${_column} STREQUAL "-")
    set(_tavrin_${_column} "")
  endif()
endforeach()
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${TAVRIN_TARGET}")
set(CMAKE_SYSTEM_NAME Linux)

# The wrappers' folder; asked once per configure run (the environment outlives
# try_compile, which runs inside the same process).
if(NOT DEFINED ENV{TAVRIN_TOOLCHAIN_BIN_${TAVRIN_TARGET}})
  execute_process(COMMAND bash "${_tavrin_scripts}/toolchain.sh" "${TAVRIN_TARGET}"
    OUTPUT_VARIABLE _tavrin_bin OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _tavrin_rc)
  if(NOT _tavrin_rc EQUAL 0)
    message(FATAL_ERROR "zig-toolchain: scripts/cross/toolchain.sh ${TAVRIN_TARGET} failed")
  endif()
  set(ENV{TAVRIN_TOOLCHAIN_BIN_${TAVRIN_TARGET}} "${_tavrin_bin}")
endif()
set(_tavrin_bin "$ENV{TAVRIN_TOOLCHAIN_BIN_${TAVRIN_TARGET}}")

if(NOT TAVRIN_DEPS_PREFIX)
  set(TAVRIN_DEPS_PREFIX "$ENV{TAVRIN_DEPS_PREFIX}")
endif()
if(NOT TAVRIN_DEPS_PREFIX)
  execute_process(COMMAND bash "${_tavrin_scripts}/deps.sh" --print-prefix "${TAVRIN_TARGET}"
    OUTPUT_VARIABLE TAVRIN_DEPS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _tavrin_rc)
  if(NOT _tavrin_rc EQUAL 0)
    message(FATAL_ERROR "zig-toolchain: no libraries for ${TAVRIN_TARGET}: run scripts/cross/deps.sh ${TAVRIN_TARGET}")
  endif()
endif()
set(TAVRIN_DEPS_PREFIX "${TAVRIN_DEPS_PREFIX}" CACHE PATH "static libraries for TAVRIN_TARGET")

set(CMAKE_C_COMPILER "${_tavrin_bin}/cc")
set(CMAKE_CXX_COMPILER "${_tavrin_bin}/c++")
set(CMAKE_AR "${_tavrin_bin}/ar" CACHE FILEPATH "archiver")
set(CMAKE_RANLIB "${_tavrin_bin}/ranlib" CACHE FILEPATH "ranlib")
set(CMAKE_STRIP "${_tavrin_bin}/strip" CACHE FILEPATH "strip")

if(_tavrin_qemu)
  find_program(_tavrin_qemu_path ${_tavrin_qemu} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_tavrin_qemu_path}")
  if(_tavrin_qemu_cpu)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu "${_tavrin_qemu_cpu}")
  endif()
endif()

# Size first, sections per function so the link drops what is never called. Set for
# every configuration and for CMake's own compiler checks alike: zig builds musl and
# libc++ once per set of code-generation options, so one set means one build.
set(CMAKE_C_FLAGS_INIT "-Os -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-Os -ffunction-sections -fdata-sections")
set(CMAKE_TRY_COMPILE_CONFIGURATION MinSizeRel)

# Everything static: musl's libc, libc++ and the libraries from deps.sh.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "")

set(CMAKE_FIND_ROOT_PATH "${TAVRIN_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the target's libraries and answers with their static link
# lines (libcurl's private dependencies and their -L included).
set(ENV{PKG_CONFIG_LIBDIR} "${TAVRIN_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
set(PKG_CONFIG_ARGN --static CACHE STRING "extra pkg-config arguments")
