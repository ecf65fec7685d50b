# Installation and the Debian package (scripts/package: cpack -G DEB).
#
# The program goes to /usr/bin; the desktop entry, the AppStream metadata and the icon
# (SVG, and PNGs rendered from it here with rsvg-convert) to /usr/share. The package's
# dependencies are the shared libraries of the program, computed by dpkg-shlibdeps,
# plus those of the window module it carries inside and of the libraries it opens
# itself (scripts/package computes those, as dpkg-shlibdeps only sees installed files).

include(GNUInstallDirs)

# The release date: the last commit's, so that a rebuild makes the same package.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commit_time)
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  endif()
endif()
string(TIMESTAMP VEL_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP VEL_RELEASE_STAMP "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(pkg ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/velloran.desktop.in ${pkg}/${VEL_APP_ID}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/velloran.metainfo.xml.in
  ${pkg}/${VEL_APP_ID}.metainfo.xml @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${pkg}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${pkg}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/velloran.1.in ${pkg}/velloran.1 @ONLY)

install(TARGETS velloran RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${pkg}/${VEL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pkg}/${VEL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${pkg}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velloran)
install(FILES ${PROJECT_SOURCE_DIR}/frontend/icons/velloran.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${VEL_APP_ID}.svg)

# Built only on the way to a package (the "package_files" target), so that normal
# builds need neither tool.
set(VEL_ICON_SIZES 16 24 32 48 64 128 256 512)
set(package_outputs ${pkg}/changelog.gz ${pkg}/velloran.1.gz)
foreach(text changelog velloran.1)
  add_custom_command(OUTPUT ${pkg}/${text}.gz
    COMMAND gzip -9n -c ${pkg}/${text} > ${pkg}/${text}.gz
    DEPENDS ${pkg}/${text} VERBATIM)
endforeach()
foreach(size ${VEL_ICON_SIZES})
  set(png ${pkg}/icons/${size}x${size}/${VEL_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg}/icons/${size}x${size}
    COMMAND rsvg-convert -w ${size} -h ${size} -o ${png} ${PROJECT_SOURCE_DIR}/frontend/icons/velloran.svg
    DEPENDS ${PROJECT_SOURCE_DIR}/frontend/icons/velloran.svg VERBATIM)
  list(APPEND package_outputs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    OPTIONAL)
endforeach()
add_custom_target(package_files DEPENDS ${package_outputs})
install(FILES ${pkg}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velloran OPTIONAL)
install(FILES ${pkg}/velloran.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velloran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Velloran)
set(CPACK_PACKAGE_CONTACT "Velloran <support@velloran.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "companion for customers of an AI-model relay site")
set(CPACK_PACKAGE_DESCRIPTION
  "Velloran signs in to the relay site and connects each of its channels to
the AI tools on this computer with one click: it makes an API key for the
computer and channel, imports it into the local gateway Magpie, points the
coding tools at it and hands image channels to Cherry Studio. It also tops
up the balance, follows payments and deposits, shows usage reports, and
installs Magpie and Cherry Studio with verified downloads.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://velloran.app)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries of the window module (WebKitGTK, GTK) and those the program opens
# itself when first needed (libcurl, libsecret, GIO), from scripts/package.
set(VEL_WINDOW_DEPENDS "" CACHE STRING "package dependencies the program's own files do not show")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VEL_WINDOW_DEPENDS}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, xdg-utils")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
