# cmake --workflow --preset deb: Debian packages made from the install components of
# cmake/Install.cmake, one package each, the way Debian splits a library and its users:
#   huffcrypt          the tool, its manual page and its bash completion
#   libhuffcrypt1      the shared library, named after its SONAME so that a later ABI gets a
#                      package of its own beside it; its shlibs file tells dpkg-shlibdeps which
#                      package a program linked with it needs, and it activates dpkg's ldconfig
#                      trigger, which refreshes the linker cache
#   libhuffcrypt-dev   what building against the library needs; it depends on the same version
#                      of libhuffcrypt1, which its libhuffcrypt.so link points into
#   python3-huffcrypt  the Python module (HUFFCRYPT_PYTHON), for Debian's python3 of the version
#                      it was built for; the library and the command line's file runs are linked
#                      into its extension, so it needs neither library package
# The tool carries the library linked in (and the C++ runtime, see app/CMakeLists.txt), so it
# needs neither library package. Each package carries the Debian copyright file and changelog,
# which a plain install leaves out. The deb preset configures for /usr, so that GNUInstallDirs
# puts the libraries in the multiarch directory (lib/x86_64-linux-gnu), where pkg-config for
# cross builds looks as well.
set(CPACK_PACKAGE_NAME huffcrypt)
set(CPACK_PACKAGE_VENDOR "The huffcrypt developers")
set(CPACK_PACKAGE_CONTACT "huffcrypt developers <maintainers@huffcrypt.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories 755 whatever the umask of the machine that builds the packages.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# Not `plain`, whose files each package carries in a form of its own.
set(CPACK_COMPONENTS_ALL tool library development)
if(HUFFCRYPT_PYTHON)
    list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/debian/CPackOptions.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/DropMaintainerScripts.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian revision: 1.0.0-1 is the first packaging of 1.0.0.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# The extended descriptions, in lines of at most 79 characters.
set(huffcrypt_debian_description
    "huffcrypt codes a file with a Huffman code made from the file's own byte
counts, packs the codes into 32-bit words and encrypts them with the Rabbit
stream cipher (RFC 4503). Beside each encoding it writes a counts file,
authenticated with Poly1305 (RFC 8439), from which the encoding is decoded
and checked.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME huffcrypt)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
if(EXISTS ${PROJECT_SOURCE_DIR}/completion/huffcrypt)
    set(huffcrypt_tool_files "the huffcrypt command, its manual page and its bash
completion")
else()
    set(huffcrypt_tool_files "the huffcrypt command and its manual page")
endif()
set(CPACK_COMPONENT_TOOL_DESCRIPTION "file encoder with Huffman coding and Rabbit encryption
${huffcrypt_debian_description}

This package holds ${huffcrypt_tool_files}.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libhuffcrypt${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# A program built against 1.0.0 runs with any later 1.x.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg's ldconfig trigger; cmake/debian/DropMaintainerScripts.cmake then takes out the scripts
# that CPack adds to run ldconfig by hand.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "Huffman coding and Rabbit encryption of files - shared library
${huffcrypt_debian_description}

This package holds the shared library, with a C++20 API and a C API.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libhuffcrypt-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Huffman coding and Rabbit encryption of files - development files
${huffcrypt_debian_description}

This package holds what building against the library needs: the C++ and C
headers, the static library, a pkg-config file (huffcrypt) and a CMake package
giving the targets huffcrypt::huffcrypt and huffcrypt::huffcrypt_static.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-huffcrypt)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${huffcrypt_python_version}~), python3 (<< ${huffcrypt_python_next_version})")
# huffcrypt.dask needs Dask's distributed; the rest of the module does not.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS python3-distributed)
# Its prerm removes the bytecode Python wrote beside its files, which no package owns.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/python/prerm)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Huffman coding and Rabbit encryption of files - Python module
${huffcrypt_debian_description}

This package holds the Python module huffcrypt: pairs in memory, files with
the command line's guarantees, streaming encoders and decoders, typed errors,
and huffcrypt.dask, which encodes and decodes trees of files on a Dask cluster.")

include(CPack)

# libhuffcrypt-dev's huffcrypt.pc, with its prefix (/usr) written out, as pkg-config drops the
# system directories from what it prints only when they are spelled so.
huffcrypt_write_pkg_config(${PROJECT_BINARY_DIR}/debian/huffcrypt.pc ${CPACK_PACKAGING_INSTALL_PREFIX})
install(FILES ${PROJECT_BINARY_DIR}/debian/huffcrypt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development EXCLUDE_FROM_ALL)

# /usr/share/doc/PACKAGE/ of each package: the copyright file and the changelog, compressed as
# Debian wants them. The changelog's top entry must be of this version.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog huffcrypt_changelog_top LIMIT_COUNT 1)
set(huffcrypt_debian_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
if(NOT huffcrypt_changelog_top MATCHES "^huffcrypt \\(${huffcrypt_debian_version}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog: its top entry is not of ${huffcrypt_debian_version}: "
        "add one for it")
endif()
set(huffcrypt_changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${huffcrypt_changelog}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
            ${PROJECT_BINARY_DIR}/debian/changelog.Debian
    COMMAND ${HUFFCRYPT_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/changelog.Debian
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
    COMMENT "Compressing the Debian changelog"
    VERBATIM)
add_custom_target(huffcrypt_debian_changelog ALL DEPENDS ${huffcrypt_changelog})
# The module's component carries them too: a build of the module alone can be installed.
if(HUFFCRYPT_PYTHON)
    add_dependencies(huffcrypt_python huffcrypt_debian_changelog)
endif()
foreach(component ${CPACK_COMPONENTS_ALL})
    string(TOUPPER ${component} component_variable)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${huffcrypt_changelog}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${component_variable}_PACKAGE_NAME}
        COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
