# Installing: everything the plug-in needs lives in one folder, lib/quillmark, so that the hosts
# find the module beside their own executable; bin/ holds links to the two commands. `cpack -G DEB`
# in a Linux tree makes the Debian package from the same rules.
if(WIN32)
  install(TARGETS quill_module quillhost quillcert quillmark_bridge RUNTIME DESTINATION .
          LIBRARY DESTINATION .)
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

# quillmark-bridge beside the module, and its native messaging manifests where the system's
# Chromium, Chrome and Firefox look for them; they name the bridge where the package puts it
# (/usr, CPACK_PACKAGING_INSTALL_PREFIX below). The extension itself is loaded by the user (README).
install(TARGETS quillmark_bridge RUNTIME DESTINATION ${quill_libexec})
file(READ ${PROJECT_SOURCE_DIR}/extension/common.json quill_extension)
string(JSON quill_host GET "${quill_extension}" host)
string(JSON quill_chromium_id GET "${quill_extension}" chromiumId)
string(JSON quill_gecko_id GET "${quill_extension}" geckoId)
set(quill_manifests ${CMAKE_BINARY_DIR}/install-manifests)
foreach(family chromium firefox)
  if(family STREQUAL firefox)
    set(quill_allowed "\"allowed_extensions\": [\"${quill_gecko_id}\"]")
  else()
    set(quill_allowed "\"allowed_origins\": [\"chrome-extension://${quill_chromium_id}/\"]")
  endif()
  file(WRITE ${quill_manifests}/${family}/${quill_host}.json "{
  \"name\": \"${quill_host}\",
  \"description\": \"Quillmark signing module for current browsers\",
  \"path\": \"/usr/${quill_libexec}/quillmark-bridge\",
  \"type\": \"stdio\",
  ${quill_allowed}
}
")
endforeach()
install(FILES ${quill_manifests}/chromium/${quill_host}.json
        DESTINATION /etc/chromium/native-messaging-hosts)
install(FILES ${quill_manifests}/chromium/${quill_host}.json
        DESTINATION /etc/opt/chrome/native-messaging-hosts)
install(FILES ${quill_manifests}/firefox/${quill_host}.json
        DESTINATION lib/mozilla/native-messaging-hosts)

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
