# Installed layout and the Debian package (CPack). The package's dependencies come from the
# shared libraries the binary links (dpkg-shlibdeps), never from a hand-kept list.
include(GNUInstallDirs)

configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
set(QD_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${QD_CHANGELOG_GZ}
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/changelog > ${QD_CHANGELOG_GZ}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(package_changelog ALL DEPENDS ${QD_CHANGELOG_GZ})

install(TARGETS qd-driver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# udev and systemd look in lib/ under the prefix, not in the multiarch library directory.
install(FILES ${QD_UDEV_RULES} DESTINATION lib/udev/rules.d)
# The unit names the binary by the prefix it is installed under, which is known only when
# installing: the package installs under /usr whatever prefix this build was configured with.
set(QD_UNIT_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/qd-driver.service.in)
install(CODE "
  set(QD_INSTALLED_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qd-driver\")
  set(QD_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/qd-driver\")
  string(RANDOM LENGTH 12 unit_work)
  set(unit_work \"${CMAKE_CURRENT_BINARY_DIR}/unit-\${unit_work}\")
  configure_file(\"${QD_UNIT_TEMPLATE}\" \"\${unit_work}/qd-driver.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
       FILES \"\${unit_work}/qd-driver.service\")
  file(REMOVE_RECURSE \"\${unit_work}\")
")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${QD_CHANGELOG_GZ} README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qd-driver)
# Manual pages, compressed as Debian wants them.
set(QD_MAN_PAGES)
foreach(page qd-driver.1 qdctl.1)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz
    COMMAND gzip -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/man/${page} > ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/man/${page}
    COMMENT "Compressing the manual page ${page}")
  list(APPEND QD_MAN_PAGES ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${QD_MAN_PAGES})
install(FILES ${QD_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Shell completion for qdctl, where Debian's bash, zsh and fish look for it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completions/qdctl.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME qdctl)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completions/_qdctl
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completions/qdctl.fish
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
# The schema, for the developers of apps that call the service (their generators read it).
install(FILES ${PROJECT_SOURCE_DIR}/src/grpc_server/driver.proto
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/qd-driver)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qd-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The package's Maintainer field. The default is a placeholder address (the .invalid domain never
# resolves); a release build names the real one: -DQD_PACKAGE_CONTACT="Name <address>".
set(QD_PACKAGE_CONTACT "qd-driver maintainers <maintainers@qd-driver.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${QD_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "local device service for keyboards, 2.4 GHz receivers and Bluetooth LE keyboards")
# Debian wants description lines under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
  "qd-driver lets the configuration web app reach the keyboards, receivers and
Bluetooth LE keyboards of this machine over gRPC and gRPC-Web on the loopback
addresses, port 3814. It runs in the user's desktop session as a systemd user
unit; udev rules give the user at the seat access to the supported devices.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst
  ${CMAKE_CURRENT_LIST_DIR}/postrm)
# The firmware upgrade finds the keyboard through BlueZ; screen mode on a Wayland desktop goes
# through the desktop's screen-sharing portal and PipeWire. Services, not libraries
# dpkg-shlibdeps could find; everything else works without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez, xdg-desktop-portal, pipewire")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
