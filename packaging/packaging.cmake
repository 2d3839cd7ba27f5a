# What an installation holds beside the loader binary (whose install() line
# sits with its target in CMakeLists.txt): the systemd unit and the operator
# documentation; and the rules of the Debian package (`cpack -G DEB`), which
# is that same installation under /usr plus the maintainer scripts of
# packaging/debian (system user, systemd reload, stop on removal).
#
#   cmake --install BUILD [--prefix P]   binary, unit and documentation
#   tools/package.sh                     the .deb (Release build in build-pkg)
include_guard(GLOBAL)

set(LOADER_PACKAGE_NAME quorvane-eve-loader)
set(LOADER_SBINDIR sbin)  # the binary's DESTINATION in CMakeLists.txt
set(LOADER_UNITDIR lib/systemd/system CACHE STRING
    "Folder of the systemd unit, relative to the installation prefix")
set(LOADER_DOCDIR share/doc/${LOADER_PACKAGE_NAME})

# The unit names the binary by its full path, and the prefix is known only
# when installing: `cmake --install --prefix` and CPack each choose their
# own. So the unit is filled in by the install script itself. Under CPack,
# CMAKE_INSTALL_PREFIX is the staging folder rather than where the files
# will live; CPack hands the real prefix in as LOADER_INSTALLED_PREFIX.
install(CODE "
  if(NOT DEFINED LOADER_INSTALLED_PREFIX)
    set(LOADER_INSTALLED_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  endif()
  set(LOADER_SBINDIR \"\${LOADER_INSTALLED_PREFIX}/${LOADER_SBINDIR}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quorvane-eve-loader.service\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/packaging/quorvane-eve-loader.service\" @ONLY)
")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/quorvane-eve-loader.service"
        DESTINATION ${LOADER_UNITDIR})

# The operator's guide (README.md, whose last section is about running the
# loader for real) and the tables it relies on.
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/README.md" DESTINATION ${LOADER_DOCDIR})
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/tests/schema.sql" DESTINATION ${LOADER_DOCDIR})
# Turning the metrics listener on, and Prometheus alerting rules for it.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/METRICS.md"
              "${CMAKE_CURRENT_LIST_DIR}/prometheus/quorvane-eve-loader.rules.yml"
        DESTINATION ${LOADER_DOCDIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${LOADER_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "loads the IDS engine's EVE log into the Quorvane web application's database")
set(CPACK_PACKAGE_DESCRIPTION
    "Follows the EVE log (one JSON object per line) and stores every event as a row of \
suricata_data and per-signature alert counts in suricata_alert, in the MySQL/MariaDB \
database of the Quorvane web application on the same machine. Runs as the systemd \
service quorvane-eve-loader under the system user quorvane-loader; neither enabled \
nor started by the installation.")
set(CPACK_PACKAGE_CONTACT "Quorvane maintainers <maintainers@quorvane.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_CUSTOM_INSTALL_VARIABLES "LOADER_INSTALLED_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
# One package per Debian release, the release in its version and so in its
# file name: quorvane-eve-loader_0.1.0-1~deb13_amd64.deb. "~" sorts first, so
# a later upload without the suffix wins. Off Debian the release is plain 1.
set(LOADER_DEBIAN_RELEASE "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release _os_id REGEX "^ID=")
  file(STRINGS /etc/os-release _os_version REGEX "^VERSION_ID=")
  string(REGEX REPLACE "^VERSION_ID=\"?([0-9]+).*" "\\1" _os_version "${_os_version}")
  if(_os_id STREQUAL "ID=debian" AND _os_version MATCHES "^[0-9]+$")
    set(LOADER_DEBIAN_RELEASE "~deb${_os_version}")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE "1${LOADER_DEBIAN_RELEASE}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries (Connector/C, microhttpd, the C and C++ runtimes) come from the
# binary itself through dpkg-shlibdeps, with the names and versions of the
# release it was built on; simdjson is linked in. adduser makes the user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server | default-mysql-server, prometheus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/postinst"
    "${CMAKE_CURRENT_LIST_DIR}/debian/prerm"
    "${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
