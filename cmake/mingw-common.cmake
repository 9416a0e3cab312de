set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# Tests run under Wine: 32-bit programs with `wine`, 64-bit ones with Debian's
# `wine64` loader. PURLANE_WINE (a cache variable, or the environment variable
# at the first configure) names another loader. tools/winerun starts it with a
# fixed address space layout (see there why).
if(MINGW_PREFIX MATCHES "^x86_64")
  set(_purlane_wine /usr/lib/wine/wine64)
else()
  set(_purlane_wine wine)
endif()
if(DEFINED ENV{PURLANE_WINE})
  set(_purlane_wine $ENV{PURLANE_WINE})
endif()
set(PURLANE_WINE ${_purlane_wine} CACHE STRING "Wine loader that runs the Windows tests")
get_filename_component(_purlane_winerun ${CMAKE_CURRENT_LIST_DIR}/../tools/winerun ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_purlane_winerun} ${PURLANE_WINE})
