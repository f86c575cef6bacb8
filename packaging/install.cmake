# Install-time part of the install. The service unit names the binary and the settings file by
# absolute path, and both follow the prefix of this install (`cmake --install build --prefix P`,
# or /usr when the package is built), not the prefix the build was configured with. As the
# GNU directory conventions have it, the prefix /usr keeps its settings in /etc and any other
# prefix in PREFIX/etc.
#
# Set by the install rule before this file: QUORVIA_PACKAGING_DIR, QUORVIA_SETTINGS_EXAMPLE,
# QUORVIA_BINDIR, QUORVIA_UNITDIR, QUORVIA_MANDIR.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_quorvia_etc "/etc")
else()
  set(_quorvia_etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(QUORVIA_SETTINGS_FILE "${_quorvia_etc}/quorvia-proxy/application.properties")
set(QUORVIA_BINARY "${CMAKE_INSTALL_PREFIX}/${QUORVIA_BINDIR}/quorvia-proxy")

# Written straight to their place, without a staging copy in the build folder, so that two
# installs from one build folder (two package builds at once) cannot trip over each other.
macro(_quorvia_installed path)
  message(STATUS "Installing: ${path}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
endmacro()

set(_quorvia_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QUORVIA_UNITDIR}/quorvia-proxy.service")
configure_file("${QUORVIA_PACKAGING_DIR}/quorvia-proxy.service.in" "${_quorvia_unit}" @ONLY)
_quorvia_installed("${_quorvia_unit}")

# Manual pages are installed compressed, without name or time stamp in the gzip header.
set(_quorvia_man "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QUORVIA_MANDIR}/man8/quorvia-proxy.8.gz")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QUORVIA_MANDIR}/man8")
execute_process(COMMAND gzip -9 -n -c "${QUORVIA_PACKAGING_DIR}/quorvia-proxy.8"
                OUTPUT_FILE "${_quorvia_man}" RESULT_VARIABLE _quorvia_gzip)
if(NOT _quorvia_gzip EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed: ${_quorvia_gzip}")
endif()
_quorvia_installed("${_quorvia_man}")

# The settings file is the operator's once installed: a repeated install leaves it alone.
if(EXISTS "$ENV{DESTDIR}${QUORVIA_SETTINGS_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${QUORVIA_SETTINGS_FILE}")
else()
  # file(INSTALL) puts DESTDIR in front of the destination itself.
  file(INSTALL "${QUORVIA_SETTINGS_EXAMPLE}" DESTINATION "${_quorvia_etc}/quorvia-proxy")
endif()
