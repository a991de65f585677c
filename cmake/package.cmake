# What an installed agent consists of, and the Debian package made of it:
#   cmake --build build --target package   ->  build/lumaquill_<version>_amd64.deb
#
# The program goes to /usr/bin, the modules it loads on first use to /usr/lib/lumaquill/ (where
# the program looks for them, one folder up and in lib/lumaquill), the session start files to
# systemd's user unit folder and the XDG autostart folder, the desktop entry, icon, man page and
# the package's documents to /usr/share. The page is compiled into the program.
include(GNUInstallDirs)

# Exec lines and ExecStart name the program by its installed path.
set(LUMAQUILL_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/lumaquill)
set(PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS lumaquill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Not the multiarch folder: the program finds its modules relative to itself.
install(TARGETS lumaquill_imaging LIBRARY DESTINATION lib/lumaquill)
if(TARGET lumaquill_tray)
  install(TARGETS lumaquill_tray LIBRARY DESTINATION lib/lumaquill)
endif()

# The user unit, enabled for every user by the wants link beside it (the package owns both, so
# removing the package disables it); `systemctl --user mask lumaquill` keeps it off for one user.
configure_file(${PACKAGING_DIR}/lumaquill.service ${PACKAGING_OUT}/lumaquill.service @ONLY)
install(FILES ${PACKAGING_OUT}/lumaquill.service DESTINATION lib/systemd/user)
file(MAKE_DIRECTORY ${PACKAGING_OUT}/wants)
file(CREATE_LINK ../lumaquill.service ${PACKAGING_OUT}/wants/lumaquill.service SYMBOLIC)
install(FILES ${PACKAGING_OUT}/wants/lumaquill.service DESTINATION lib/systemd/user/graphical-session.target.wants)

# The autostart entry, for sessions that systemd does not run; systemd's own sessions skip it.
configure_file(${PACKAGING_DIR}/lumaquill.desktop ${PACKAGING_OUT}/autostart/lumaquill.desktop @ONLY)
install(FILES ${PACKAGING_OUT}/autostart/lumaquill.desktop DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)
# The menu entry: starting the program again opens the running agent's page.
configure_file(${PACKAGING_DIR}/lumaquill-menu.desktop ${PACKAGING_OUT}/applications/lumaquill.desktop @ONLY)
install(FILES ${PACKAGING_OUT}/applications/lumaquill.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The icon: the tray picture, written to a PNG by a small program at build time.
add_executable(lumaquill_icon_png ${PACKAGING_DIR}/icon/write_icon_png.cpp)
target_link_libraries(lumaquill_icon_png PRIVATE lumaquill_core PkgConfig::CAIRO)
add_custom_command(OUTPUT ${PACKAGING_OUT}/lumaquill.png
  COMMAND lumaquill_icon_png ${PACKAGING_OUT}/lumaquill.png
  DEPENDS lumaquill_icon_png
  COMMENT "Writing the icon")

# Man page and changelog, compressed as Debian wants them (no name or time in the gzip header).
configure_file(${PACKAGING_DIR}/changelog.in ${PACKAGING_OUT}/changelog @ONLY)
configure_file(${PACKAGING_DIR}/lumaquill.1 ${PACKAGING_OUT}/lumaquill.1 @ONLY)
foreach(doc lumaquill.1 changelog)
  set(source ${PACKAGING_OUT}/${doc})
  add_custom_command(OUTPUT ${PACKAGING_OUT}/${doc}.gz
    COMMAND gzip -9nc ${source} > ${PACKAGING_OUT}/${doc}.gz
    DEPENDS ${source}
    VERBATIM)
endforeach()
add_custom_target(lumaquill_package_files ALL
  DEPENDS ${PACKAGING_OUT}/lumaquill.png ${PACKAGING_OUT}/lumaquill.1.gz ${PACKAGING_OUT}/changelog.gz)
install(FILES ${PACKAGING_OUT}/lumaquill.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
install(FILES ${PACKAGING_OUT}/lumaquill.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PACKAGING_OUT}/changelog.gz ${PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lumaquill)

# The package. Depends comes from what the program and its modules link (dpkg-shlibdeps);
# Recommends names what only some documents need, which the environment check reports missing.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumaquill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Lumaquill developers <packages@lumaquill.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print agent that prints jobs from a relay server")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "cups, chromium, libreoffice-writer-nogui | libreoffice-writer, libreoffice-calc-nogui | libreoffice-calc, libreoffice-impress-nogui | libreoffice-impress, python3-uno, fonts-noto-cjk")
# The extended description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Lumaquill runs in the background of each desktop session and makes the
computer's printers reachable for outside platforms: it receives print jobs
from a relay server, downloads the document, prints it through CUPS with the
job's options, keeps a 72-hour history and reports each outcome. A management
page on 127.0.0.1 shows the printers, the jobs and the environment.

PDF, images and XPS documents print with the package alone; web pages need
Chromium, Office documents LibreOffice (Writer, Calc, Impress) with its
Python bridge.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PACKAGING_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
