# The Debian package, made by CPack from the install rules:
#   cpack -G DEB   (in the build tree; scripts/package.sh does it all)
# One package, tessaro, holds the programs, libkorveld.so.1 with its header,
# korveld.pc and CMake package, and the desktop files. dpkg-shlibdeps
# computes the libraries' packages; fuse3 (fusermount3, mount.fuse3) is
# named because kl386 runs it rather than links it.

set(CPACK_PACKAGE_NAME tessaro)
set(CPACK_PACKAGE_VENDOR "The Tessaro developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TESSARO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY tessaro)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libkorveld.so.1 is the package's own: its programs' dependency on it is
# met inside the package, and the shlibs file tells other packages.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "shared-mime-info, desktop-file-utils, hicolor-icon-theme")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
# The synopsis, then the long description (CPack indents it; "." keeps an
# empty line). The package summary is left unset: CMake 3.25 would put it in
# front of the description once more for every generator run.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"file encryption in place with named keys, and an encrypting FUSE mount
Tessaro encrypts files in place with named keys from a password-protected
key book, from a desktop window (Qt) or from the command line, keeping a
backup of every file until it is done.
.
kl386 is a FUSE file system that serves encrypted files decrypted to every
program and encrypts new files below chosen folders; klctl configures it,
and a systemd user unit mounts a vault at login. libkorveld is the C
library of the stored formats.
.
The stored formats are kept byte for byte for exchange with older programs
and are not modern encryption: a word-cipher file decrypts without its key,
the key book yields its keys without the password, and the Blowfish method
is an indexed ECB.")

# The loader's cache is renewed by dpkg's ldconfig trigger, not by scripts.
configure_file(${CMAKE_CURRENT_LIST_DIR}/templates/deb-triggers ${CMAKE_BINARY_DIR}/deb/triggers COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
