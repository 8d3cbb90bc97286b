# Compiler flags shared by every target of the project.
add_library(ape_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(ape_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wformat=2)
  if(APE_WERROR)
    target_compile_options(ape_options INTERFACE -Werror)
  endif()
  if(APE_SANITIZE)
    target_compile_options(ape_options INTERFACE -fsanitize=address,undefined
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(ape_options INTERFACE -fsanitize=address,undefined)
  endif()
  # Fuzz targets learn from coverage of the libraries too, not just their
  # harness; the same objects serve the tests of this build.
  if(APE_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(ape_options INTERFACE -fsanitize=fuzzer-no-link)
  endif()
endif()

# add_uncovered_copy(lib SOURCES...): in a fuzz build, lib_uncovered is lib
# built again without coverage, for fuzz targets that use lib only to make
# their input (stream writers); elsewhere it is lib itself.
set(APE_UNCOVERED_LIST "${CMAKE_CURRENT_LIST_DIR}/uncovered.txt")
function(add_uncovered_copy lib)
  if(NOT (APE_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    add_library(${lib}_uncovered ALIAS ${lib})
    return()
  endif()
  add_library(${lib}_uncovered STATIC ${ARGN})
  foreach(property INCLUDE_DIRECTORIES LINK_LIBRARIES COMPILE_DEFINITIONS)
    get_target_property(value ${lib} ${property})
    if(value)
      set_property(TARGET ${lib}_uncovered PROPERTY ${property} ${value})
    endif()
  endforeach()
  get_target_property(value ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  set_property(TARGET ${lib}_uncovered PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${value})
  get_target_property(value ${lib} LINK_LIBRARIES)
  set_property(TARGET ${lib}_uncovered PROPERTY INTERFACE_LINK_LIBRARIES ${value})
  target_compile_options(${lib}_uncovered PRIVATE
    -fsanitize-coverage-ignorelist=${APE_UNCOVERED_LIST})
endfunction()

# Sanitizer flags must reach every binary, also those without ape_options (gtest main).
if(APE_SANITIZE)
  add_link_options(-fsanitize=address,undefined)
endif()

# Registers a GoogleTest executable with CTest.
function(add_project_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ape_options GTest::gtest GTest::gtest_main ${T_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "APE_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
