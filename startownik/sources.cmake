# The tray launcher's sources, relative to the repository root, named once for the main build
# (startownik/CMakeLists.txt) and the Windows cross build (startownik/windows/CMakeLists.txt).
include(${CMAKE_CURRENT_LIST_DIR}/../lib/platform/sources.cmake)

# The launcher's core: the start, open and stop logic and the system calls it makes.
set(STARTOWNIK_CORE_SOURCES
  startownik/startownik.cpp
  startownik/system_platform.cpp)

# The program: its entry point and everything it is made of.
set(STARTOWNIK_SOURCES
  startownik/main.cpp
  ${STARTOWNIK_CORE_SOURCES}
  ${KOLVARINE_PLATFORM_SHARED}
  ${KOLVARINE_PLATFORM_LAUNCHER})
