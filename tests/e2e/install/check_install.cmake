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
