# Cross-builds startownik.exe into BINARY_DIR and checks it: no compiler warning, and no DLL
# beyond the system's (the C++ runtime, libgcc and winpthread are linked in).
foreach(v SOURCE_DIR BINARY_DIR NLOHMANN_DIR)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is required")
  endif()
endforeach()
find_program(MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(MINGW_OBJDUMP x86_64-w64-mingw32-objdump)
if(NOT MINGW_CXX OR NOT MINGW_OBJDUMP)
  message(FATAL_ERROR "MinGW-w64 is missing: bash scripts/setup.sh installs g++-mingw-w64-x86-64-posix")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/startownik/windows -B ${BINARY_DIR} -G Ninja
          -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/startownik/windows/mingw-w64-x86_64.cmake
          -DKOLVARINE_SOURCE_DIR=${SOURCE_DIR} -DNLOHMANN_DIR=${NLOHMANN_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the Windows build failed:\n${out}\n${err}")
endif()
# Every source is compiled again, so a warning cannot hide behind an earlier run's objects.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --clean-first -j 2
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the Windows build failed:\n${out}\n${err}")
endif()
if("${out}${err}" MATCHES "warning")
  message(FATAL_ERROR "the Windows build has warnings:\n${out}\n${err}")
endif()

set(exe ${BINARY_DIR}/startownik.exe)
execute_process(COMMAND ${MINGW_OBJDUMP} -p ${exe} RESULT_VARIABLE rc OUTPUT_VARIABLE dump)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump could not read ${exe}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" dlls "${dump}")
foreach(d ${dlls})
  string(TOLOWER "${d}" d)
  if(d MATCHES "libstdc|libgcc|winpthread|libwinpthread")
    message(FATAL_ERROR "startownik.exe needs a MinGW runtime DLL: ${d}")
  endif()
endforeach()
if(NOT dump MATCHES "Subsystem[ \t]+00000002")
  message(FATAL_ERROR "startownik.exe is not a windowed (GUI subsystem) program")
endif()
message(STATUS "startownik.exe built; it imports: ${dlls}")
