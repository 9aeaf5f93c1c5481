# Installing the program as a desktop application, and its Debian package.
#   cmake --install <build> --prefix <dir>   the tree below <dir> (bin/, share/...)
#   cpack -G DEB (make package)               <build>/quorvel_<version>_<arch>.deb, the same tree
#                                             below /usr
# The version is the program's own (kVersion in src/shell/app.h); Debian's form sorts a
# pre-release before its release ("1.0.0-beta.2" becomes "1.0.0~beta.2").
include(GNUInstallDirs)

set(QUORVEL_APP_ID org.quorvel.Quorvel)
set(QUORVEL_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)

file(STRINGS ${PROJECT_SOURCE_DIR}/src/shell/app.h QUORVEL_VERSION_LINE REGEX "kVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kVersion = \"([^\"]+)\".*" "\\1" QUORVEL_VERSION "${QUORVEL_VERSION_LINE}")
if(NOT QUORVEL_VERSION MATCHES "^[0-9]")
  message(FATAL_ERROR "cannot read the program's version from src/shell/app.h")
endif()
string(REPLACE "-" "~" QUORVEL_DEB_VERSION "${QUORVEL_VERSION}")

# The icon's PNG sizes are drawn from the SVG at build time; the SVG is the one source.
find_program(RSVG_CONVERT rsvg-convert)
if(NOT RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert is missing (Debian package librsvg2-bin; scripts/deps installs it)")
endif()
set(QUORVEL_ICON_SVG ${QUORVEL_PACKAGING}/icons/${QUORVEL_APP_ID}.svg)
set(QUORVEL_ICON_SIZES 16 24 32 48 64 128 256 512)
set(QUORVEL_DESKTOP_OUTPUTS)
foreach(size ${QUORVEL_ICON_SIZES})
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${QUORVEL_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${QUORVEL_ICON_SVG}
    DEPENDS ${QUORVEL_ICON_SVG}
    COMMENT "Drawing the ${size}x${size} icon"
    VERBATIM)
  list(APPEND QUORVEL_DESKTOP_OUTPUTS ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Debian keeps manual pages compressed, without a time stamp in the gzip header (-n), so that the
# package is the same from one build to the next.
set(QUORVEL_MAN_GZ ${CMAKE_BINARY_DIR}/man/quorvel.1.gz)
add_custom_command(
  OUTPUT ${QUORVEL_MAN_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${QUORVEL_PACKAGING}/quorvel.1 ${QUORVEL_MAN_GZ}
  DEPENDS ${QUORVEL_PACKAGING}/quorvel.1
  COMMENT "Compressing the manual page"
  VERBATIM)
list(APPEND QUORVEL_DESKTOP_OUTPUTS ${QUORVEL_MAN_GZ})
add_custom_target(quorvel_desktop_files ALL DEPENDS ${QUORVEL_DESKTOP_OUTPUTS})

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QUORVEL_PACKAGING}/${QUORVEL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${QUORVEL_PACKAGING}/${QUORVEL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${QUORVEL_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${QUORVEL_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Installing copies what the build made and builds nothing itself: `make package` builds first,
# and the package's test can run beside the others without touching the build tree's targets.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${QUORVEL_DEB_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quorvel developers")
set(CPACK_PACKAGE_CONTACT "Quorvel maintainers <maintainers@users.noreply.c-seed-c963c8c9.example>"
    CACHE STRING "The package's Maintainer field")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back up camera memory cards onto several drives at once")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quorvel backs up the memory cards of cameras during a photographic event
onto several drives at once, and keeps an auditable record of every copy.
It reads every file of a card once, writes it to all chosen drives in
parallel, hashes it with XXH3-128 while reading, syncs and renames each
copy into place, and then reads every copy back from the drive to prove it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program needs are computed from the binary by dpkg-shlibdeps. Ejecting goes
# through udisks and showing the log through xdg-open when they are there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udisks2, xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package built, listed, unpacked and run, its desktop files validated (root's tools only; a
# sanitizer build is not packaged).
if(NOT QUORVEL_SANITIZE)
  add_test(NAME package_test
    COMMAND ${QUORVEL_PACKAGING}/tests/package_test.sh ${CMAKE_BINARY_DIR} ${QUORVEL_VERSION} ${QUORVEL_DEB_VERSION})
  set_tests_properties(package_test PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
