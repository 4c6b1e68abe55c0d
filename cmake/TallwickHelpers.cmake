# Project-wide helpers: warnings, sanitizers and the library/test conventions.
#
# Every folder under src/ is one static library whose sources are the folder's .cpp files;
# every folder under tests/unit/ is one test executable. Adding a source file needs no CMake edit.

function(tallwick_set_warnings)
  add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                      -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
  if(TALLWICK_WERROR)
    add_compile_options(-Werror)
  endif()
  if(TALLWICK_SANITIZE)
    string(REPLACE "," ";" _sans "${TALLWICK_SANITIZE}")
    foreach(_s IN LISTS _sans)
      add_compile_options(-fsanitize=${_s})
      add_link_options(-fsanitize=${_s})
    endforeach()
    add_compile_options(-fno-omit-frame-pointer)
  endif()
endfunction()

# tallwick_library(<name> DIRS <dir>... [DEPS <target>...])
function(tallwick_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(_srcs)
  foreach(_d IN LISTS ARG_DIRS)
    file(GLOB _s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/*.cpp)
    list(APPEND _srcs ${_s})
  endforeach()
  if(NOT _srcs)
    # A folder that holds headers only (or nothing yet).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tallwick_unit_test(<name> DIR <dir> [DEPS <target>...])
function(tallwick_unit_test name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
                             TALLWICK_TEST_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS unit
                       WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()

# tallwick_use_jemalloc(<executable>): a server binary allocates and frees many small blocks per
# request on every I/O thread (coroutine frames, header strings); jemalloc's per-thread caches
# serve them with fewer instructions than glibc's malloc. Skipped with sanitizers (they bring
# their own allocator) and, with a notice, where the library is missing.
function(tallwick_use_jemalloc target)
  if(NOT TALLWICK_JEMALLOC OR TALLWICK_SANITIZE OR TALLWICK_FUZZ)
    return()
  endif()
  find_library(TALLWICK_JEMALLOC_LIBRARY NAMES jemalloc)
  if(NOT TALLWICK_JEMALLOC_LIBRARY)
    message(STATUS "jemalloc not found: ${target} uses the C library's malloc")
    return()
  endif()
  target_link_libraries(${target} PRIVATE ${TALLWICK_JEMALLOC_LIBRARY})
endfunction()
