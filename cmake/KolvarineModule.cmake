# kolvarine_module(NAME SOURCES ... LINKS ...)
# One shared library per deliverable, named libkolvarine_<name>.so, headers included from the
# repository root ("database/database.hpp").
function(kolvarine_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LINKS" ${ARGN})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "kolvarine_module(${name}): no SOURCES")
  endif()
  add_library(${name} SHARED ${M_SOURCES})
  if(NOT name MATCHES "^kolvarine_")
    set_target_properties(${name} PROPERTIES OUTPUT_NAME kolvarine_${name})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_LINKS})
  # Installed beside each other in lib/: each library finds the others in its own folder.
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION ${KOLVARINE_LIBDIR})
endfunction()

# kolvarine_tests(NAME SOURCES ... LINKS ...): one GoogleTest binary, each test registered with CTest.
function(kolvarine_tests name)
  if(NOT KOLVARINE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KOLVARINE_TEST_BUILD=1
                             KOLVARINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "TZ=Europe/Warsaw")
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt, in name order.
function(kolvarine_add_subfolders)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_c ${_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_c}/CMakeLists.txt)
      add_subdirectory(${_c})
    endif()
  endforeach()
endfunction()

# kolvarine_glob_module(NAME LINKS ...): a module whose sources are the .cpp files of its folder
# (and of the subfolders named in SUBDIRS), and whose tests are tests/*.cpp.
function(kolvarine_glob_module name)
  cmake_parse_arguments(G "" "" "LINKS;SUBDIRS;TEST_LINKS" ${ARGN})
  set(_patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_s ${G_SUBDIRS})
    list(APPEND _patterns ${CMAKE_CURRENT_SOURCE_DIR}/${_s}/*.cpp)
  endforeach()
  file(GLOB _sources CONFIGURE_DEPENDS ${_patterns})
  list(SORT _sources)
  kolvarine_module(${name} SOURCES ${_sources} LINKS ${G_LINKS})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(_tests)
    list(SORT _tests)
    kolvarine_tests(${name}_tests SOURCES ${_tests} LINKS ${name} ${G_TEST_LINKS})
  endif()
endfunction()
