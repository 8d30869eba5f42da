# The Debian package: cpack -G DEB in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr.
file(STRINGS ${PROJECT_SOURCE_DIR}/common/version.h torvel_version_line REGEX "kVersionAscii = \"")
string(REGEX REPLACE ".*kVersionAscii = \"([^\"]+)\".*" "\\1" torvel_version "${torvel_version_line}")
# 0.16beta comes before 0.16 for dpkg only as 0.16~beta.
string(REGEX REPLACE "^([0-9.]+)([a-z])" "\\1~\\2" torvel_deb_version "${torvel_version}")

set(CPACK_PACKAGE_NAME torvel)
set(CPACK_PACKAGE_VERSION ${torvel_version})
set(CPACK_PACKAGE_VENDOR "Torvel")
set(CPACK_PACKAGE_CONTACT "Torvel sysop <torvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multi-node BBS chat with its own telnet BBS")
set(CPACK_PACKAGE_DESCRIPTION
    "Callers on up to 12 nodes see one another's typing as it is typed. torvel-bbs is a small telnet BBS that runs the chat and its message programs for its callers; they also run as doors under other BBS software.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME torvel)
set(CPACK_DEBIAN_PACKAGE_VERSION ${torvel_deb_version})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The browser terminal serves Debian's xterm.js and font from where they are installed.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, node-xterm, libjs-xterm, fonts-dejavu-core")
# The hub between boards is run by one operator, not by every board.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nats-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)

set(CPACK_GENERATOR DEB)
include(CPack)
