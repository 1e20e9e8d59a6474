# Installs the build into PREFIX and checks the application directory it makes.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(entry kolvarine-server startownik config.json templates static media/zdjecia logs backup import/velno
              lib/libkolvarine_lib.so lib/libkolvarine_portal.so
              static/vendor/leaflet/leaflet.js static/vendor/leaflet/leaflet.css)
  if(NOT EXISTS "${PREFIX}/${entry}")
    message(FATAL_ERROR "missing from the application directory: ${entry}")
  endif()
endforeach()
# The server's own folders and config.json are for its account only; import/ stays readable.
foreach(pair media:700 logs:700 backup:700 config.json:600 import:755 import/velno:755)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 entry)
  list(GET pair 1 want)
  execute_process(COMMAND stat -c %a "${PREFIX}/${entry}" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT mode STREQUAL want)
    message(FATAL_ERROR "${entry} has mode ${mode}, not ${want}")
  endif()
endforeach()
# Installing again over a looser config.json puts it back to 600 and keeps its content.
file(WRITE "${PREFIX}/config.json" "{\"port\": 8123}\n")
file(CHMOD "${PREFIX}/config.json" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" RESULT_VARIABLE rc OUTPUT_QUIET)
execute_process(COMMAND stat -c %a "${PREFIX}/config.json" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
file(READ "${PREFIX}/config.json" kept)
if(NOT rc EQUAL 0 OR NOT mode STREQUAL "600" OR NOT kept STREQUAL "{\"port\": 8123}\n")
  message(FATAL_ERROR "a second install left config.json at mode ${mode} with: ${kept}")
endif()
# A first install with KOLVARINE_PORT writes that port into the new config.json.
file(REMOVE "${PREFIX}/config.json")
execute_process(COMMAND ${CMAKE_COMMAND} -E env KOLVARINE_PORT=8020 ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                --prefix "${PREFIX}" RESULT_VARIABLE rc OUTPUT_QUIET)
file(READ "${PREFIX}/config.json" fresh)
if(NOT rc EQUAL 0 OR NOT fresh MATCHES "\"port\": 8020,")
  message(FATAL_ERROR "KOLVARINE_PORT did not reach the new config.json: ${fresh}")
endif()
# Each installed library finds the others beside it on its own (the program's search path does
# not reach the libraries its libraries need).
find_program(LDD ldd)
if(LDD)
  file(GLOB libs "${PREFIX}/lib/*.so")
  foreach(lib ${libs})
    execute_process(COMMAND ${LDD} "${lib}" OUTPUT_VARIABLE deps ERROR_QUIET)
    if(deps MATCHES "not found")
      message(FATAL_ERROR "${lib} misses a library:\n${deps}")
    endif()
  endforeach()
endif()
# A port that is no number makes the program print its usage and exit 64; a library the loader cannot
# find ends it with 127 before it starts.
execute_process(COMMAND "${PREFIX}/kolvarine-server" --port no-number
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 64)
  message(FATAL_ERROR "the installed server did not start (exit ${rc}): ${err}")
endif()
