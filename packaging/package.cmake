# Installation layout and the Debian package (cpack -G DEB, run by scripts/package).
include(GNUInstallDirs)
# The package needs only the binary: installing must not build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS vesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/vesk.service DESTINATION /lib/systemd/system)
install(FILES packaging/vesk.default DESTINATION /etc/default RENAME vesk)
install(FILES README.md docs/deploying.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/cmd/vesk/vesk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME vesk)

# The package's version is the project's with a package revision; the changelog's newest entry
# must name exactly that, or the changelog would describe another package.
set(VESK_PACKAGE_RELEASE 1)
file(STRINGS packaging/changelog VESK_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT VESK_CHANGELOG_HEAD MATCHES "^vesk \\(${PROJECT_VERSION}-${VESK_PACKAGE_RELEASE}\\) ")
    message(FATAL_ERROR "packaging/changelog: the newest entry is not version "
                        "${PROJECT_VERSION}-${VESK_PACKAGE_RELEASE}: ${VESK_CHANGELOG_HEAD}")
endif()
# Compressed as Debian wants it: gzip -9n, no name or time stamp, so the bytes are reproducible.
add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog changelog.Debian
    COMMAND gzip -9nf changelog.Debian
    DEPENDS packaging/changelog
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging
    COMMENT "Compressing the package changelog")
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VESK_PACKAGE_RELEASE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "vesk developers <vesk@packages.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "static web-page server in front of a Gitea forge")
set(CPACK_PACKAGE_DESCRIPTION
    "vesk publishes the branch pages of every repository of a Gitea instance as a\n\
web site on <user>.<pages domain> and on custom domains, with certificates\n\
obtained on demand from an ACME authority.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from what the binary links (dpkg-shlibdeps); the rest by hand:
# adduser for the system user, the CA store for HTTPS to Gitea and the ACME directory, and the
# MIME table.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, media-types")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "shared-mime-info")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/deb/postinst ${CMAKE_SOURCE_DIR}/packaging/deb/prerm
    ${CMAKE_SOURCE_DIR}/packaging/deb/postrm ${CMAKE_SOURCE_DIR}/packaging/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
