# Install rules and CPack packages.
#   Linux:   cpack -G DEB  ->  portforward_<version>_amd64.deb  (binary, man page, docs,
#            systemd units, logrotate file, the rule file under /etc as a conffile)
#   Windows: cpack -G ZIP  ->  portForward-<version>-win64.zip  (portForward.exe, a CR LF
#            rule file, README.txt)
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
  install(TARGETS portForward RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/portForward.conf
                ${CMAKE_BINARY_DIR}/packaging/README.txt
          DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME portForward)
  set(CPACK_PACKAGE_FILE_NAME portForward-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
# Debian's name for the package and its directories is lower case; the program keeps its own.
set(PF_PACKAGE portforward)
set(PF_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PF_PACKAGE})
set(PF_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/${PF_PACKAGE})
set(PF_LOGDIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/${PF_PACKAGE})
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(PF_UNITDIR_DEFAULT /lib/systemd/system)
else()
  set(PF_UNITDIR_DEFAULT ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(PF_UNITDIR ${PF_UNITDIR_DEFAULT} CACHE PATH "Directory of the systemd units")
set(PF_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/portForward)

# Files that name installed paths, the man page's version and date.
string(TIMESTAMP PF_DATE "%Y-%m-%d" UTC)
set(PF_GEN ${CMAKE_BINARY_DIR}/packaging)
foreach(unit portforward.service portforward@.service)
  configure_file(${PF_PACKAGING_DIR}/systemd/${unit}.in ${PF_GEN}/${unit} @ONLY)
endforeach()
configure_file(${PF_PACKAGING_DIR}/portforward.logrotate ${PF_GEN}/logrotate/portforward @ONLY)
configure_file(${PF_PACKAGING_DIR}/portForward.1.in ${PF_GEN}/portForward.1 @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${PF_PACKAGING_DIR}/debian/${script} ${PF_GEN}/debian/${script} @ONLY)
endforeach()
configure_file(${PF_PACKAGING_DIR}/debian/conffiles ${PF_GEN}/debian/conffiles @ONLY)

# Debian keeps man pages and changelogs compressed with gzip -9n (no name, no time stamp).
find_program(PF_GZIP gzip REQUIRED)
set(PF_GZIPPED)
foreach(pair "${PF_GEN}/portForward.1|portForward.1.gz"
             "${PF_PACKAGING_DIR}/debian/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT ${PF_GEN}/${target}
                     COMMAND ${PF_GZIP} -9nc ${source} > ${PF_GEN}/${target}
                     DEPENDS ${source} VERBATIM)
  list(APPEND PF_GZIPPED ${PF_GEN}/${target})
endforeach()
add_custom_target(pf_package_files ALL DEPENDS ${PF_GZIPPED})

install(TARGETS portForward RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PF_GEN}/portForward.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PF_PACKAGING_DIR}/debian/copyright
              ${PF_GEN}/changelog.gz
        DESTINATION ${PF_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/portForward.conf DESTINATION ${PF_DOCDIR}/examples)
install(FILES ${PF_PACKAGING_DIR}/portForward.conf DESTINATION ${PF_CONFDIR})
install(FILES ${PF_GEN}/logrotate/portforward
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
install(FILES ${PF_GEN}/portforward.service ${PF_GEN}/portforward@.service
        DESTINATION ${PF_UNITDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PF_PACKAGE})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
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
    ${PF_GEN}/debian/conffiles ${PF_GEN}/debian/postinst ${PF_GEN}/debian/prerm
    ${PF_GEN}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
