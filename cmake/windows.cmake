# The Windows configuration (mingw-w64 toolchain, cmake/mingw-w64.cmake):
# the Windows deliverables and their tests, which ctest runs under wine.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
  UNICODE _UNICODE)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# GoogleTest cross-built from Debian's sources (it defines the GTest:: names
# the native build gets from find_package).
set(TERVIN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${TERVIN_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# Every test program runs through this wrapper: the build's own wine prefix
# (scripts/test-windows.sh makes it), no debug output, no Mono/Gecko
# installers, and no crash debugger that would hang a failing test.
find_program(TERVIN_WINE64 wine64 HINTS /usr/lib/wine /usr/lib64/wine REQUIRED)
set(TERVIN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine-run.sh CONTENT [[#!/bin/sh
export WINEPREFIX="${WINEPREFIX:-@TERVIN_WINEPREFIX@}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d}"
exec "@TERVIN_WINE64@" "$@"
]] @ONLY)
file(CHMOD ${CMAKE_BINARY_DIR}/wine-run.sh
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

# tervin_check_system_imports(<target>): a test that the built binary imports
# only DLLs every Windows installation has, so it runs copied on its own.
set(TERVIN_SYSTEM_DLLS
  kernel32 user32 gdi32 advapi32 msvcrt ucrtbase ntdll shell32 shlwapi ole32 oleaut32 combase
  ws2_32 iphlpapi bcrypt crypt32 secur32 version userenv winmm dwmapi d3d11 dxgi mfplat
  mfreadwrite ksuser avrt mmdevapi)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/check-system-imports.cmake CONTENT [[
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "@CMAKE_OBJDUMP@" -p "${BINARY}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${BINARY}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
set(allowed @TERVIN_SYSTEM_DLLS@)
set(found "")
foreach(entry ${names})
  string(REGEX REPLACE "DLL Name: ([^ ]+)\\.[dD][lL][lL]" "\\1" dll "${entry}")
  string(TOLOWER "${dll}" dll)
  list(APPEND found ${dll})
  if(NOT dll IN_LIST allowed AND NOT dll MATCHES "^api-ms-win-")
    message(FATAL_ERROR "${BINARY} imports ${dll}.dll, which is not a system DLL")
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "no import table found in ${BINARY}")
endif()
message(STATUS "imports: ${found}")
]] @ONLY)
function(tervin_check_system_imports target)
  add_test(NAME ${target}.imports_only_system_dlls
    COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${target}> -P ${CMAKE_BINARY_DIR}/check-system-imports.cmake)
  set_tests_properties(${target}.imports_only_system_dlls PROPERTIES LABELS windows)
endfunction()

# Each deliverable folder, then its tests in tests/<folder> when there are any.
foreach(dir agent_hook win_media)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${dir}/CMakeLists.txt)
    add_subdirectory(tests/${dir})
  endif()
endforeach()
