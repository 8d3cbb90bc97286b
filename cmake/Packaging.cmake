# What the public libraries install beside themselves (headers, pkg-config
# files, CMake package files), the Python module, and the Debian package.

install(FILES ${PROJECT_SOURCE_DIR}/include/apedecode.h ${PROJECT_SOURCE_DIR}/include/apecompress.h
  ${PROJECT_SOURCE_DIR}/include/apeerror.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

include(CMakePackageConfigHelpers)
foreach(name apedecode apecompress)
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${dir})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/Config.cmake.in
    ${PROJECT_BINARY_DIR}/package/${name}Config.cmake @ONLY)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/${name}ConfigVersion.cmake
    VERSION ${APE_LIBRARY_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/${name}Config.cmake
    ${PROJECT_BINARY_DIR}/package/${name}ConfigVersion.cmake DESTINATION ${dir})

  # pkg-config files name the prefix given at install time (cmake --install
  # --prefix, or the package's), not the one configured.
  set(APE_PC_PREFIX "@APE_PC_PREFIX@")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/${name}.pc.in
    ${PROJECT_BINARY_DIR}/package/${name}.pc.in @ONLY)
  install(CODE "
    set(APE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${name}.pc\")
    configure_file(\"${PROJECT_BINARY_DIR}/package/${name}.pc.in\" \"\${pc}\" @ONLY)
    message(STATUS \"Installing: \${pc}\")")
endforeach()

# The Python module, and where it finds the libraries from its own folder.
set(APE_PYTHON_DIR "lib/python3/dist-packages" CACHE STRING
  "Folder of Python modules, relative to the prefix")
file(RELATIVE_PATH APE_PYTHON_LIBDIR /prefix/${APE_PYTHON_DIR}/apeplayer
  /prefix/${CMAKE_INSTALL_LIBDIR})
file(WRITE ${PROJECT_BINARY_DIR}/package/_paths.py
  "# Written at build time: the libraries' folder relative to this one.\n"
  "LIBDIR = \"${APE_PYTHON_LIBDIR}\"\n")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/apeplayer DESTINATION ${APE_PYTHON_DIR}
  PATTERN __pycache__ EXCLUDE PATTERN _paths.py EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/package/_paths.py DESTINATION ${APE_PYTHON_DIR}/apeplayer)

# cpack -G DEB: one package of the whole.
set(CPACK_PACKAGE_NAME apeplayer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "apeplayer developers <apeplayer@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "APE lossless audio: libraries, Python module and apehost")
set(CPACK_PACKAGE_DESCRIPTION
  "Decoder and compressor libraries for APE lossless audio with C headers,\
 pkg-config and CMake files, the apeplayer Python module, the apehost\
 command-line host and its plugin module.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The framework library lies in the program's private folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/framework
  ${PROJECT_BINARY_DIR}/api ${PROJECT_BINARY_DIR}/compressor)
# What ctypes loads is not seen by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
