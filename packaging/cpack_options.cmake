# Read by cpack once per generator.
if(CPACK_GENERATOR STREQUAL "DEB")
  # Each .deb's first description line is its own summary, not the project's.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  # The archive unpacks to bin/, share/ under its top directory, ready for any prefix.
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
