# Install rules and the Debian package (CPack, generator DEB): the three executables in
# /usr/bin, the man pages, and under /usr/share/doc/webhooks the README, an example
# configuration, the copyright file and the changelog. scripts/package.sh builds it.
include(GNUInstallDirs)

# The changelog's latest entry names this version and gives the date of the man pages.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog changelog_lines)
list(GET changelog_lines 0 changelog_head)
if(NOT changelog_head MATCHES "^webhooks \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the latest entry must be for version "
                      "${PROJECT_VERSION} (project()), not: ${changelog_head}")
endif()
set(changelog_trailer "")
foreach(line ${changelog_lines})
  if(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
    set(changelog_trailer ${line})
    break()
  endif()
endforeach()
if(NOT changelog_trailer)
  message(FATAL_ERROR "packaging/changelog: the latest entry has no trailer line with a date")
endif()
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND month_names ${CMAKE_MATCH_2} month_index)
math(EXPR month "${month_index} + 1")
if(month LESS 10)
  set(month "0${month}")
endif()
set(day ${CMAKE_MATCH_1})
if(day LESS 10)
  set(day "0${day}")
endif()
set(WEBHOOKS_MAN_DATE "${CMAKE_MATCH_3}-${month}-${day}")

# Man pages and the changelog, compressed as Debian wants them (gzip -n: no name, no time, so
# the same sources give the same bytes). Built by default: it takes a moment.
set(doc_dir ${CMAKE_BINARY_DIR}/packaging)
set(packaged_docs)
function(add_gzipped source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
foreach(page webhooks.1 webhooks-host.1 webhooks-jobs.1 webhooks.yaml.5)
  configure_file(${CMAKE_SOURCE_DIR}/man/${page} ${doc_dir}/man/${page} @ONLY)
  add_gzipped(${doc_dir}/man/${page} ${doc_dir}/man/${page}.gz)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${doc_dir}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND packaged_docs ${doc_dir}/man/${page}.gz)
endforeach()
add_gzipped(${CMAKE_SOURCE_DIR}/packaging/changelog ${doc_dir}/changelog.gz)
list(APPEND packaged_docs ${doc_dir}/changelog.gz)
add_custom_target(package_docs ALL DEPENDS ${packaged_docs})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS webhooks webhooks-host webhooks-jobs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
              ${doc_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/webhooks.yaml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(WEBHOOKS_PACKAGE_MAINTAINER "The webhooks developers <webhooks-dev@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME webhooks)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WEBHOOKS_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${WEBHOOKS_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "webhook delivery plugin for a host event service")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "A host event-synchronisation service launches the webhooks executable\n"
    "as a plugin and calls it over a Unix socket. For every post-MySQL event\n"
    "the plugin puts one job per subscribed webhook target on a durable\n"
    "RabbitMQ queue; a consumer in the same process POSTs each job to its\n"
    "endpoint and retries failed deliveries.\n"
    "webhooks-host launches the plugin as the host does, for trying and\n"
    "scripting; webhooks-jobs checks the configuration and looks after the\n"
    "job queues.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS rabbitmq-server)
# Run-time dependencies are read from the executables (dpkg-shlibdeps), never listed by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
include(CPack)
