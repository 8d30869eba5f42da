# What `cmake --install` puts beside the programs: man pages, docs, the
# config file and the systemd unit.
set(TORVEL_MAN_PAGES torvel-bbs torvel-link torvelchat vommsg vogmsg vosget)
list(TRANSFORM TORVEL_MAN_PAGES PREPEND ${PROJECT_SOURCE_DIR}/docs/man/)
list(TRANSFORM TORVEL_MAN_PAGES APPEND .1)
install(FILES ${TORVEL_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

file(GLOB TORVEL_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${TORVEL_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# For a /usr prefix the config is /etc/torvel, outside the tree; under any
# other prefix it stays inside, so `--prefix` moves it along.
string(FIND "${CMAKE_INSTALL_FULL_SYSCONFDIR}/" "${CMAKE_INSTALL_PREFIX}/" torvel_sysconf_at)
if(torvel_sysconf_at EQUAL 0)
  set(TORVEL_CONFIG_DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/torvel)
else()
  set(TORVEL_CONFIG_DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/torvel)
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/torvel.conf DESTINATION ${TORVEL_CONFIG_DESTINATION})

# The units name /usr/bin and /etc, as the package installs them; another
# prefix gets its own paths.
foreach(unit torvel-bbs torvel-link)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/${unit}.service torvel_unit)
  string(REPLACE "/usr/bin/" "${CMAKE_INSTALL_FULL_BINDIR}/" torvel_unit "${torvel_unit}")
  string(REPLACE "/etc/torvel/" "${CMAKE_INSTALL_FULL_SYSCONFDIR}/torvel/" torvel_unit "${torvel_unit}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/${unit}.service CONTENT "${torvel_unit}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${unit}.service)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${unit}.service DESTINATION lib/systemd/system)
endforeach()

# For the hub's operator: a config of nats-server for the boards' bridges.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/share/nats-hub.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/torvel)
