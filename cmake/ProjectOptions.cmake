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

# add_partly_uncovered_copy(lib copy [UNCOVERED globs...] [LINK libs...]): in a
# fuzz build, copy is lib built again with the sources that match the globs
# (ignorelist patterns such as */decoder/current/Pipeline*.cpp, or fun: and a
# glob of mangled function names) without coverage, for a fuzz target that
# only passes through that code on its way to what it tests; LINK replaces
# lib's own libraries (copies of them). Elsewhere it is lib itself. Call it once lib's sources and their options
# are all set.
function(add_partly_uncovered_copy lib copy)
  cmake_parse_arguments(C "" "" "UNCOVERED;LINK" ${ARGN})
  if(NOT (APE_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    add_library(${copy} ALIAS ${lib})
    return()
  endif()
  get_target_property(dir ${lib} SOURCE_DIR)
  get_target_property(sources ${lib} SOURCES)
  set(paths)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE path)
    list(APPEND paths "${path}")
  endforeach()
  add_library(${copy} STATIC ${paths})
  # Per-file options (instruction sets, compare tracing) live in lib's folder;
  # copies of one lib in one folder share them.
  foreach(path IN LISTS paths)
    get_source_file_property(options "${path}" TARGET_DIRECTORY ${lib} COMPILE_OPTIONS)
    get_source_file_property(have "${path}" TARGET_DIRECTORY ${copy} COMPILE_OPTIONS)
    if(options AND NOT "${have}" STREQUAL "${options}")
      set_property(SOURCE "${path}" TARGET_DIRECTORY ${copy} PROPERTY COMPILE_OPTIONS ${options})
    endif()
  endforeach()
  # An ignorelist of the copy's own: source properties would reach every copy.
  set(text "")
  foreach(glob IN LISTS C_UNCOVERED)
    if(glob MATCHES "^fun:")
      string(APPEND text "${glob}\n")
    else()
      string(APPEND text "src:${glob}\n")
    endif()
  endforeach()
  # Named after its contents: the compiler does not track the list, a new
  # name in the flags rebuilds the copy when the list changes.
  string(MD5 digest "${text}")
  string(SUBSTRING "${digest}" 0 8 digest)
  set(list "${CMAKE_CURRENT_BINARY_DIR}/${copy}-uncovered-${digest}.txt")
  file(WRITE "${list}" "${text}")
  target_compile_options(${copy} PRIVATE -fsanitize-coverage-ignorelist=${list})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(value ${lib} ${property})
    if(value)
      set_property(TARGET ${copy} APPEND PROPERTY ${property} ${value})
    endif()
  endforeach()
  get_target_property(value ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  if(value)
    set_property(TARGET ${copy} PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${value})
  endif()
  if(C_LINK)
    target_link_libraries(${copy} PUBLIC ${C_LINK})
  else()
    get_target_property(value ${lib} LINK_LIBRARIES)
    target_link_libraries(${copy} PUBLIC ${value})
  endif()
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

# Gives an installed binary a build-tree run path of its own. CMake's build
# run path ends in an empty entry (room for the installed one), which the
# loader reads as the current folder: a library planted there would be
# loaded, and every library search probes it first. BUILD is relative to the
# binary's folder ($ORIGIN...), padded with "/." to fit INSTALL, which the
# install step writes in its place. DESTINATION is the install folder.
function(ape_run_paths target)
  cmake_parse_arguments(R "" "BUILD;INSTALL;DESTINATION" "" ${ARGN})
  string(LENGTH "${R_INSTALL}" want)
  set(path "${R_BUILD}")
  string(LENGTH "${path}" have)
  while(have LESS want)
    string(APPEND path "/.")
    math(EXPR have "${have} + 2")
  endwhile()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${path}")
  install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${R_DESTINATION}/$<TARGET_FILE_NAME:${target}>\" NEW_RPATH [[${R_INSTALL}]])")
endfunction()
