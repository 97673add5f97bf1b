# What `cmake --install` puts where: the server, the systemd unit with the installed paths
# written into it, the documentation and the example deployment files. Test builds of the
# server and the simulator are not installed.
include(GNUInstallDirs)

install(TARGETS tts_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES README.md docs/architecture.md docs/clients.md docs/deployment.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES deploy/nginx/kestrova.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/nginx)
install(FILES deploy/systemd/kestrova.env deploy/systemd/kestrova.service
              deploy/systemd/kestrova.socket
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/systemd)
install(FILES deploy/container/Containerfile DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/container)

# The unit names /usr/bin/tts_server and /usr/share/doc/kestrova; the prefix is known only when
# installing (`cmake --install --prefix` may change it), so the paths are rewritten then.
set(kestrova_unit_source "${PROJECT_SOURCE_DIR}/deploy/systemd/kestrova.service")
set(kestrova_unit_staged "${PROJECT_BINARY_DIR}/install/kestrova.service")
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  file(READ \"${kestrova_unit_source}\" unit)
  foreach(pair \"/usr/bin/tts_server|${CMAKE_INSTALL_BINDIR}/tts_server\"
               \"/usr/share/doc/kestrova|${CMAKE_INSTALL_DOCDIR}\")
    string(REPLACE \"|\" \";\" pair \"\${pair}\")
    list(GET pair 0 from)
    list(GET pair 1 to)
    if(NOT IS_ABSOLUTE \"\${to}\")
      set(to \"\${prefix}/\${to}\")
    endif()
    string(FIND \"\${unit}\" \"\${from}\" at)
    if(at EQUAL -1)
      message(FATAL_ERROR \"kestrova.service no longer names \${from}\")
    endif()
    string(REPLACE \"\${from}\" \"\${to}\" unit \"\${unit}\")
  endforeach()
  file(WRITE \"${kestrova_unit_staged}\" \"\${unit}\")
")
install(FILES ${kestrova_unit_staged} deploy/systemd/kestrova.socket
        DESTINATION lib/systemd/system)
