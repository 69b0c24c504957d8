# What `cmake --install` puts under the prefix, in components; cmake/Package.cmake makes the
# first three, and python, into packages of their own:
#   tool         the command line, its manual page and its bash completion
#   library      the shared library (libhuffcrypt.so.1 and the file it names)
#   development  the headers, the static library, the libhuffcrypt.so link and the CMake package
#                (find_package(huffcrypt): huffcrypt::huffcrypt, the shared library, and
#                huffcrypt::huffcrypt_static)
#   python       the Python package huffcrypt (HUFFCRYPT_PYTHON): its files, the extension and its
#                stubs, in the interpreter's site directory under the prefix (python/CMakeLists.txt)
#   plain        what a plain install puts down and the packages carry in a form of their own:
#                the licence (a Debian copyright file in each package) and huffcrypt.pc
# Every path is relative to the prefix, so that an install anywhere (cmake --install --prefix)
# finds itself: the CMake package by its own location, huffcrypt.pc by ${pcfiledir}.
include(CMakePackageConfigHelpers)

set(huffcrypt_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/huffcrypt)

# The tool.
install(TARGETS huffcrypt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

# The manual page, compressed at build time: man reads it so, and Debian wants it so. -n leaves
# the name and time out of the header, so that the same page gives the same bytes.
find_program(HUFFCRYPT_GZIP gzip REQUIRED)
set(huffcrypt_manual ${PROJECT_BINARY_DIR}/huffcrypt.1.gz)
add_custom_command(OUTPUT ${huffcrypt_manual}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/huffcrypt.1 ${PROJECT_BINARY_DIR}/huffcrypt.1
    COMMAND ${HUFFCRYPT_GZIP} -9nf ${PROJECT_BINARY_DIR}/huffcrypt.1
    DEPENDS ${PROJECT_SOURCE_DIR}/huffcrypt.1
    COMMENT "Compressing the manual page"
    VERBATIM)
add_custom_target(huffcrypt_manual ALL DEPENDS ${huffcrypt_manual})
install(FILES ${huffcrypt_manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

if(EXISTS ${PROJECT_SOURCE_DIR}/completion/huffcrypt)
    install(FILES ${PROJECT_SOURCE_DIR}/completion/huffcrypt
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT tool)
endif()

# The libraries. A shared library is read, not run: mode 644, as Debian wants it.
set_target_properties(huffcrypt_shared PROPERTIES EXPORT_NAME huffcrypt)
set_target_properties(huffcrypt_static PROPERTIES EXPORT_NAME huffcrypt_static)
install(TARGETS huffcrypt_shared huffcrypt_static EXPORT huffcryptTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT library NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/huffcrypt DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT development FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

# The CMake package.
install(EXPORT huffcryptTargets NAMESPACE huffcrypt:: DESTINATION ${huffcrypt_cmake_dir}
    COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/huffcryptConfig.cmake.in
    ${PROJECT_BINARY_DIR}/huffcryptConfig.cmake INSTALL_DESTINATION ${huffcrypt_cmake_dir})
# One major version keeps the C API and the counts files it reads.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/huffcryptConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/huffcryptConfig.cmake ${PROJECT_BINARY_DIR}/huffcryptConfigVersion.cmake
    DESTINATION ${huffcrypt_cmake_dir} COMPONENT development)

# The pkg-config file, at OUTPUT, with PC_PREFIX as its prefix.
function(huffcrypt_write_pkg_config output pc_prefix)
    set(huffcrypt_pc_prefix ${pc_prefix})
    foreach(directory LIBDIR INCLUDEDIR)
        if(IS_ABSOLUTE ${CMAKE_INSTALL_${directory}})
            set(huffcrypt_pc_${directory} ${CMAKE_INSTALL_${directory}})
        else()
            set(huffcrypt_pc_${directory} "\${prefix}/${CMAKE_INSTALL_${directory}}")
        endif()
    endforeach()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/huffcrypt.pc.in ${output} @ONLY)
endfunction()

# A plain install's, which finds its prefix from where it lies (${pcfiledir}), so that it holds
# wherever the install went.
file(RELATIVE_PATH huffcrypt_pc_up ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" huffcrypt_pc_prefix "\${pcfiledir}/${huffcrypt_pc_up}")
huffcrypt_write_pkg_config(${PROJECT_BINARY_DIR}/huffcrypt.pc ${huffcrypt_pc_prefix})
install(FILES ${PROJECT_BINARY_DIR}/huffcrypt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT plain)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT plain)

# The Python package. The extension is read, not run, as a shared library is.
if(HUFFCRYPT_PYTHON)
    install(TARGETS huffcrypt_python LIBRARY DESTINATION ${huffcrypt_python_install_dir}/huffcrypt
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT python)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/huffcrypt/ DESTINATION ${huffcrypt_python_install_dir}/huffcrypt
        COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "*.pyi" PATTERN "py.typed")
endif()
