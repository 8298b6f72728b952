# Run by CPack before it builds the .deb: it gzips the manual page and the
# README, as Debian ships them (the copyright file stays plain).
foreach(file ${CPACK_ZIPCATALOG_GZIPPED})
  execute_process(
    COMMAND gzip -9n "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${file}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
