# The platform layer's sources, relative to the repository root, named once for the main build
# (lib/platform/CMakeLists.txt, startownik/CMakeLists.txt) and the tray launcher's Windows cross
# build (startownik/windows/CMakeLists.txt).

# What the server and the tray launcher share: the application directory and child processes.
set(KOLVARINE_PLATFORM_SHARED
  lib/paths.cpp
  lib/platform/executable.cpp
  lib/platform/process.cpp)

# The server's own: network interfaces and ARP, private files, files in memory, thread names.
set(KOLVARINE_PLATFORM_SERVER
  lib/platform/netinfo.cpp
  lib/platform/files.cpp
  lib/platform/memory.cpp
  lib/platform/memory_file.cpp
  lib/platform/thread.cpp)

# The tray launcher's own: the single-instance lock, detached starts and the browser, the TCP
# table, the console and the tray icon.
set(KOLVARINE_PLATFORM_LAUNCHER
  lib/platform/instance_lock.cpp
  lib/platform/detached.cpp
  lib/platform/tcp_table.cpp
  lib/platform/console.cpp
  lib/platform/tray.cpp)
