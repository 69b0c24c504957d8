# Read by cpack before each generator. The Debian packages take their one-line synopsis from the
# first line of their component's description; CPack would put the project's summary above it.
if(CPACK_GENERATOR STREQUAL "DEB")
    unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
