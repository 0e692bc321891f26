# Install rules: `cmake --install <build dir> [--prefix P]` puts
#   P/bin/redirector
#   P/lib/systemd/system/hopgate-redirector.service   (ExecStart and Documentation point into P)
#   P/share/doc/hopgate/README.md, redirector.env.example, Containerfile
# DESTDIR is honoured for staged installs; the unit then still names P, the final location.

if(TARGET redirector)
  install(TARGETS redirector RUNTIME DESTINATION bin)
endif()

install(FILES
    ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/deploy/redirector.env.example
    ${PROJECT_SOURCE_DIR}/deploy/Containerfile
  DESTINATION share/doc/hopgate)

# The unit in the source tree names the default prefix /usr/local. The prefix is only known at
# install time (--prefix), so the paths are rewritten then, into the build tree, and that copy is
# installed.
set(HOPGATE_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/deploy/hopgate-redirector.service)
set(HOPGATE_UNIT_STAGED ${PROJECT_BINARY_DIR}/deploy/hopgate-redirector.service)
install(CODE "
  file(READ \"${HOPGATE_UNIT_SOURCE}\" unit)
  string(REPLACE \"/usr/local/bin/redirector\" \"\${CMAKE_INSTALL_PREFIX}/bin/redirector\" unit \"\${unit}\")
  string(REPLACE \"/usr/local/share/doc/hopgate/\" \"\${CMAKE_INSTALL_PREFIX}/share/doc/hopgate/\" unit \"\${unit}\")
  string(REPLACE \"/usr/local/lib/systemd/system\" \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" unit \"\${unit}\")
  string(REPLACE \"--prefix /usr/local\" \"--prefix \${CMAKE_INSTALL_PREFIX}\" unit \"\${unit}\")
  file(WRITE \"${HOPGATE_UNIT_STAGED}\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${HOPGATE_UNIT_STAGED}\")
")
