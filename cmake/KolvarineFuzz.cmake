# libFuzzer targets, built only with clang and -DKOLVARINE_FUZZ=ON (scripts/fuzz.sh).
option(KOLVARINE_FUZZ "Build the libFuzzer targets (clang only)" OFF)

# kolvarine_fuzz(NAME SOURCES ... LINKS ...): one libFuzzer binary. Its code sees
# KOLVARINE_SOURCE_DIR, as the tests do, for seeds read from the tests' fixtures.
function(kolvarine_fuzz name)
  if(NOT KOLVARINE_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LINKS})
  target_compile_definitions(${name} PRIVATE KOLVARINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()
