# Installing: everything the plug-in needs lives in one folder, lib/quillmark, so that the hosts
# find the module beside their own executable; bin/ holds links to the two commands. `cpack -G DEB`
# in a Linux tree makes the Debian package from the same rules.
if(WIN32)
  install(TARGETS quill_module quillhost quillcert RUNTIME DESTINATION . LIBRARY DESTINATION .)
  return()
endif()

set(quill_libexec lib/quillmark)
install(TARGETS quill_module LIBRARY DESTINATION ${quill_libexec})
install(TARGETS quillhost quillcert RUNTIME DESTINATION ${quill_libexec})

# The links are made here and installed as links (install keeps a symbolic link as it is).
set(quill_links ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${quill_links})
foreach(tool quillhost quillcert)
  file(CREATE_LINK ../${quill_libexec}/${tool} ${quill_links}/${tool} SYMBOLIC)
  install(FILES ${quill_links}/${tool} DESTINATION bin)
endforeach()

install(FILES docs/man/quillcert.1 docs/man/quillhost.1 DESTINATION share/man/man1)
install(FILES README.md DESTINATION share/doc/quillmark)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillmark")
set(CPACK_PACKAGE_CONTACT "Quillmark developers <quillmark@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quillmark signing plug-in, its page host and quillcert")
set(CPACK_PACKAGE_DESCRIPTION
    "The Quillmark signing module (NPAPI), quillhost to run bank pages against it, and quillcert\n to set up certificate stores and key containers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
