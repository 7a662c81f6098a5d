# What `cmake --install <build> --prefix <dir>` puts in place for programs
# built against the client library outside this tree: the shared library,
# the public headers under include/zoxqm/, a pkg-config file (package
# "zoxqm") and a CMake package (find_package(zoxqm), target zoxqm::zoxqm64);
# the secure link library adds its own (libqmsd/CMakeLists.txt). The
# README's build step builds both libraries.
# Both descriptions locate the prefix from where they lie, so an installed
# tree can be moved.
include(CMakePackageConfigHelpers)

install(TARGETS zoxqm64 EXPORT zoxqmTargets LIBRARY DESTINATION lib)
install(DIRECTORY ${ZOXQM_ROOT}/include/zoxqm DESTINATION include
  FILES_MATCHING PATTERN "*.h")

configure_file(${ZOXQM_ROOT}/cmake/zoxqm.pc.in ${CMAKE_BINARY_DIR}/zoxqm.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zoxqm.pc DESTINATION lib/pkgconfig)

install(EXPORT zoxqmTargets NAMESPACE zoxqm:: DESTINATION lib/cmake/zoxqm)
configure_package_config_file(${ZOXQM_ROOT}/cmake/zoxqmConfig.cmake.in
  ${CMAKE_BINARY_DIR}/zoxqmConfig.cmake INSTALL_DESTINATION lib/cmake/zoxqm)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zoxqmConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zoxqmConfig.cmake ${CMAKE_BINARY_DIR}/zoxqmConfigVersion.cmake
  DESTINATION lib/cmake/zoxqm)
