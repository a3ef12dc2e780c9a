# What `cmake --install` puts where, split into two components (client: tarn; relay: the
# stand-in relay and the echo target), and the packages CPack makes of them.

install(TARGETS tarn RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT client)
if(TARN_BUILD_RELAY)
  install(TARGETS tarn-relay tarn-echo-target
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT relay)
endif()

# Debian packages want a copyright file and a compressed changelog in each package's doc dir.
configure_file("${CMAKE_SOURCE_DIR}/packaging/changelog.in"
  "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
set(tarn_changelog_gz "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(
  OUTPUT "${tarn_changelog_gz}"
  COMMAND gzip -9nc "${CMAKE_BINARY_DIR}/packaging/changelog" > "${tarn_changelog_gz}"
  DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog"
  VERBATIM)
add_custom_target(tarn_changelog ALL DEPENDS "${tarn_changelog_gz}")
foreach(comp IN ITEMS client relay)
  if(comp STREQUAL "relay" AND NOT TARN_BUILD_RELAY)
    continue()
  endif()
  set(pkg tarn)
  if(comp STREQUAL "relay")
    set(pkg tarn-relay)
  endif()
  install(FILES "${CMAKE_SOURCE_DIR}/packaging/copyright" "${tarn_changelog_gz}"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg}" COMPONENT ${comp})
endforeach()

set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VENDOR "The tarn developers")
set(CPACK_PACKAGE_CONTACT "The tarn developers <tarn@example.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_COMPONENTS_ALL client)
if(TARN_BUILD_RELAY)
  list(APPEND CPACK_COMPONENTS_ALL relay)
endif()
set(CPACK_COMPONENT_CLIENT_DISPLAY_NAME "tarn client")
set(CPACK_COMPONENT_RELAY_DISPLAY_NAME "tarn stand-in relay")

# One .deb per component; one .tar.gz with everything, for systems without dpkg.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tarn)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "console client of a webhook relay service
tarn receives, on a local HTTP server, the webhooks that a relay accepts on the
public internet. It opens a tunnel session to the relay over gRPC, a WebSocket
or HTTPS long polling, replays each relayed request byte for byte against a
local target and sends the answer back. A loopback web inspector shows the
traffic live and keeps it in memory only.")
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME tarn-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_RELAY_DESCRIPTION "stand-in webhook relay for trying tarn locally
tarn-relay accepts tunnel sessions from the tarn client and relays each request
that reaches its ingress to the session it names, so tunnels can be tried and
tested on one machine. tarn-echo-target is a small local HTTP target that
echoes every request body back.")
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" tarn_platform)
set(CPACK_PACKAGE_FILE_NAME "tarn-${PROJECT_VERSION}-${tarn_platform}")
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/;/node_modules/")
# Per-generator settings (the .deb summaries, the archive's layout).
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/packaging/cpack_options.cmake")
include(CPack)

# Whoever builds tarn can install it: the pages and the changelog come along.
add_dependencies(tarn tarn_man tarn_changelog)
