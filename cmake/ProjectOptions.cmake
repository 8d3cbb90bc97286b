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
