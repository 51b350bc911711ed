# Installation layout and the Debian package (cpack -G DEB, run by scripts/package).
include(GNUInstallDirs)
# The package needs only the binary: installing must not build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS vesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/vesk.service DESTINATION /lib/systemd/system)
install(FILES packaging/vesk.default DESTINATION /etc/default RENAME vesk)
install(FILES README.md docs/deploying.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "vesk developers")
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
