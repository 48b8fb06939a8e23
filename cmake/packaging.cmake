# Install rules and CPack packages.
#   Linux:   cpack -G DEB  ->  portforward_<version>_amd64.deb  (binaries, man pages, docs,
#            systemd units, logrotate file, the rule file under /etc as a conffile)
#   Windows: cpack -G ZIP  ->  portForward-<version>-win64.zip  (portForward.exe,
#            portForward-service.exe, portForward-check.exe, a CR LF rule file, README.txt)
#            cpack -G NSIS ->  portForward-<version>-win64-setup.exe  (the same programs in
#            Program Files, the rule file in %ProgramData%\portForward, the service registered)
# scripts/package.sh builds both.

set(PF_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "portForward maintainers")
set(CPACK_PACKAGE_CONTACT
    "portForward maintainers <maintainers@users.noreply.c-seed-d6c7e065.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP port forwarder driven by a rule file")
set(CPACK_STRIP_FILES ON)
# Packages land in the build directory's packages/ folder, away from everything else.
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  # Windows users get the rule file and the README with CR LF line ends.
  configure_file(${PF_PACKAGING_DIR}/portForward.conf ${CMAKE_BINARY_DIR}/packaging/portForward.conf
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PF_PACKAGING_DIR}/windows/README.txt ${CMAKE_BINARY_DIR}/packaging/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS portForward portForward-service portForward-check portForward-stats
          RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/portForward.conf
                ${CMAKE_BINARY_DIR}/packaging/README.txt
          DESTINATION .)
  set(CPACK_GENERATOR ZIP NSIS)
  set(CPACK_PACKAGE_NAME portForward)
  set(CPACK_PACKAGE_FILE_NAME portForward-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # The installer: a 64-bit one, so that it sees the 64-bit Program Files and registry. The
  # service, the rules folder, the firewall rule and the Start-menu entries are
  # packaging/windows/*.nsh; packaging/windows/cpack-options.cmake names the file.
  set(CPACK_VERBATIM_VARIABLES ON)
  set(CPACK_PROJECT_CONFIG_FILE ${PF_PACKAGING_DIR}/windows/cpack-options.cmake)
  set(CPACK_NSIS_PACKAGE_NAME "portForward ${PROJECT_VERSION}")
  set(CPACK_NSIS_DISPLAY_NAME "portForward ${PROJECT_VERSION}")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY portForward)
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY portForward)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_INSTALLED_ICON_NAME portForward.exe)
  set(CPACK_NSIS_DEFINES "Target amd64-unicode\n!include FileFunc.nsh\nVar PF_WAS_RUNNING")
  foreach(pair EXTRA_PREINSTALL_COMMANDS|preinstall EXTRA_INSTALL_COMMANDS|install
               EXTRA_UNINSTALL_COMMANDS|uninstall CREATE_ICONS_EXTRA|icons
               DELETE_ICONS_EXTRA|delete_icons)
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 var)
    list(GET pair 1 file)
    file(READ ${PF_PACKAGING_DIR}/windows/${file}.nsh text)
    set(CPACK_NSIS_${var} "${text}")
  endforeach()
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
# Debian's name for the package and its directories is lower case; the program keeps its own.
set(PF_PACKAGE portforward)
string(TIMESTAMP PF_DATE "%Y-%m-%d" UTC)
find_program(PF_GZIP gzip REQUIRED)

# Two sets of install rules. The default component follows CMAKE_INSTALL_PREFIX, for
# "cmake --install". The component "deb" always has the Debian package's layout (/usr, /etc,
# /var/log, /lib/systemd/system) and is all that cpack installs, so that a DEB made in any
# build directory is the real package, whatever the build's prefix.
#
# pf_layout(COMPONENT GEN PREFIX BINDIR MANDIR DOCDIR SYSCONFDIR LOCALSTATEDIR UNITDIR)
# configures into GEN the files that name installed paths (the units, the logrotate file, the
# man pages) and installs everything for one layout. BINDIR, MANDIR and DOCDIR are relative to
# PREFIX; the other directories are absolute.
function(pf_layout component gen prefix bindir mandir docdir sysconfdir localstatedir unitdir)
  set(PF_BINARY ${prefix}/${bindir}/portForward)
  set(PF_CHECK_BINARY ${prefix}/${bindir}/portForward-check)
  set(PF_CONFDIR ${sysconfdir}/${PF_PACKAGE})
  set(PF_LOGDIR ${localstatedir}/log/${PF_PACKAGE})
  foreach(unit portforward.service portforward@.service)
    configure_file(${PF_PACKAGING_DIR}/systemd/${unit}.in ${gen}/${unit} @ONLY)
  endforeach()
  configure_file(${PF_PACKAGING_DIR}/portforward.logrotate ${gen}/logrotate/portforward @ONLY)
  set(pages)
  foreach(page portForward portForward-check portForward-stats)
    configure_file(${PF_PACKAGING_DIR}/${page}.1.in ${gen}/${page}.1 @ONLY)
    # Debian keeps man pages compressed with gzip -9n (no name, no time stamp).
    add_custom_command(OUTPUT ${gen}/${page}.1.gz
                       COMMAND ${PF_GZIP} -9nc ${gen}/${page}.1 > ${gen}/${page}.1.gz
                       DEPENDS ${gen}/${page}.1 VERBATIM)
    list(APPEND pages ${gen}/${page}.1.gz)
  endforeach()
  add_custom_target(pf_man_${component} ALL DEPENDS ${pages})

  set(rule COMPONENT ${component})
  if(NOT component STREQUAL "prefix")
    list(APPEND rule EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS portForward portForward-check portForward-stats RUNTIME DESTINATION ${bindir}
          ${rule})
  install(FILES ${pages} DESTINATION ${mandir}/man1 ${rule})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PF_PACKAGING_DIR}/debian/copyright
                ${PF_GEN}/changelog.gz
          DESTINATION ${docdir} ${rule})
  install(FILES ${PROJECT_SOURCE_DIR}/examples/portForward.conf DESTINATION ${docdir}/examples
          ${rule})
  install(FILES ${PF_PACKAGING_DIR}/portForward.conf DESTINATION ${PF_CONFDIR} ${rule})
  install(FILES ${gen}/logrotate/portforward DESTINATION ${sysconfdir}/logrotate.d ${rule})
  install(FILES ${gen}/portforward.service ${gen}/portforward@.service DESTINATION ${unitdir}
          ${rule})
endfunction()

set(PF_GEN ${CMAKE_BINARY_DIR}/packaging)
# Debian keeps changelogs compressed as it does man pages.
add_custom_command(OUTPUT ${PF_GEN}/changelog.gz
                   COMMAND ${PF_GZIP} -9nc ${PF_PACKAGING_DIR}/debian/changelog > ${PF_GEN}/changelog.gz
                   DEPENDS ${PF_PACKAGING_DIR}/debian/changelog VERBATIM)
add_custom_target(pf_changelog ALL DEPENDS ${PF_GEN}/changelog.gz)

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(PF_UNITDIR_DEFAULT /lib/systemd/system)
else()
  set(PF_UNITDIR_DEFAULT ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(PF_UNITDIR ${PF_UNITDIR_DEFAULT} CACHE PATH "Directory of the systemd units")
pf_layout(prefix ${PF_GEN}/prefix ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_BINDIR}
          ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PF_PACKAGE}
          ${CMAKE_INSTALL_FULL_SYSCONFDIR} ${CMAKE_INSTALL_FULL_LOCALSTATEDIR} ${PF_UNITDIR})
pf_layout(deb ${PF_GEN}/deb /usr bin share/man share/doc/${PF_PACKAGE} /etc /var
          /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PF_PACKAGE})
# Only the package's own layout goes into the DEB, at the paths its install rules name.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# The summary above is the first line; CPack indents these lines and marks the blank one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "portForward listens on the listen address of every rule in its rule file and
relays each accepted connection, both ways, to a fresh connection to the
rule's target address. Every event is one line in its log file.

The package runs it as a systemd service (portforward, and portforward@NAME
for further instances) with its rules in /etc/portforward and its log in
/var/log/portforward, rotated by logrotate.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PF_PACKAGING_DIR}/debian/conffiles ${PF_PACKAGING_DIR}/debian/postinst
    ${PF_PACKAGING_DIR}/debian/prerm ${PF_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
