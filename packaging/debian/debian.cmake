# The Debian package: what a user of Debian's Chromium, Chrome, Edge and Firefox ESR needs, in the
# places each of them reads system-wide, with every file under /etc a conffile.
set(quill_stage_dir ${CMAKE_BINARY_DIR}/packaging/stage)
set(quill_bridge_path /usr/${quill_libexec}/quillmark-bridge)
quill_stage(${quill_stage_dir} ${quill_bridge_path})
set(here ${CMAKE_CURRENT_LIST_DIR})
set(doc share/doc/quillmark)

file(READ ${PROJECT_SOURCE_DIR}/extension/common.json quill_extension)
string(JSON quill_host GET "${quill_extension}" host)
string(JSON quill_gecko_id GET "${quill_extension}" geckoId)

# Native messaging: Chromium reads /etc/chromium, Chrome and Edge their folders under /etc/opt,
# Firefox /usr/lib/mozilla. /etc/opt is outside Debian's own layout, hence the lintian override.
set(quill_etc_manifests /etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts
    /etc/opt/edge/native-messaging-hosts)
foreach(dir ${quill_etc_manifests})
  install(FILES ${quill_stage_dir}/manifests/chromium.json DESTINATION ${dir}
          RENAME ${quill_host}.json)
endforeach()
install(FILES ${quill_stage_dir}/manifests/firefox.json DESTINATION lib/mozilla/native-messaging-hosts
        RENAME ${quill_host}.json)

# The extension: Debian's chromium wrapper loads every folder of /usr/share/chromium/extensions;
# Firefox ESR takes an add-on in the application scope of /usr/share/mozilla/extensions, unsigned.
install(DIRECTORY ${quill_stage_dir}/extension/chromium/ DESTINATION share/chromium/extensions/quillmark)
install(FILES ${quill_stage_dir}/${quill_gecko_id}.xpi
        DESTINATION share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384})
# Chrome and Edge install an external .crx named by a file <id>.json in their extensions folder;
# the .crx exists only when the packager gave the key that packs it.
if(QUILL_EXTENSION_KEY)
  execute_process(COMMAND ${QUILL_NODE_PROGRAM} -e "
    const c = require('crypto'), fs = require('fs');
    const der = c.createPublicKey(c.createPrivateKey(fs.readFileSync(process.argv[1])))
      .export({ type: 'spki', format: 'der' });
    const hex = c.createHash('sha256').update(der).digest('hex').slice(0, 32);
    process.stdout.write([...hex].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join(''));"
    ${QUILL_EXTENSION_KEY} OUTPUT_VARIABLE quill_crx_id RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "QUILL_EXTENSION_KEY ${QUILL_EXTENSION_KEY} is not a private key")
  endif()
  set(quill_crx /usr/share/quillmark/extension/quillmark.crx)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/external.json
       "{\n  \"external_crx\": \"${quill_crx}\",\n  \"external_version\": \"${PROJECT_VERSION}\"\n}\n")
  install(FILES ${quill_stage_dir}/quillmark.crx DESTINATION share/quillmark/extension)
  foreach(browser google-chrome microsoft-edge)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/external.json DESTINATION share/${browser}/extensions
            RENAME ${quill_crx_id}.json)
  endforeach()
endif()

# The page library, where a bank's page (or its web server) takes it from.
install(FILES ${PROJECT_SOURCE_DIR}/web/quillmark.js DESTINATION share/javascript/quillmark)
# The administrator's allow-list, merged by the bridge with each user's own.
install(FILES ${here}/allowed-origins DESTINATION /etc/quillmark)

# Debian's documentation files: copyright, the changelog compressed, and the lintian override.
set(quill_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${quill_changelog}
  COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${here}/changelog ${quill_changelog}
  DEPENDS ${here}/changelog VERBATIM)
add_custom_target(quill_changelog ALL DEPENDS ${quill_changelog})
install(FILES ${here}/copyright ${quill_changelog} ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${doc})
install(FILES ${here}/lintian-overrides DESTINATION share/lintian/overrides RENAME quillmark)

# conffiles: every file the package puts under /etc.
set(quill_conffiles /etc/quillmark/allowed-origins)
foreach(dir ${quill_etc_manifests})
  list(APPEND quill_conffiles ${dir}/${quill_host}.json)
endforeach()
list(JOIN quill_conffiles "\n" quill_conffiles_text)
set(quill_control ${CMAKE_BINARY_DIR}/packaging/control)
file(WRITE ${quill_control}/conffiles "${quill_conffiles_text}\n")
# Our own maintainer scripts keep CPack from adding ldconfig calls: the module in
# /usr/lib/quillmark is loaded by path, not through the linker's cache.
foreach(script postinst postrm)
  file(COPY ${here}/${script} DESTINATION ${quill_control}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                        WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillmark")
set(CPACK_PACKAGE_CONTACT "${QUILL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "signing plug-in for online banking pages")
file(READ ${here}/description CPACK_PACKAGE_DESCRIPTION)
string(STRIP "${CPACK_PACKAGE_DESCRIPTION}" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pinentry-gnome3 | pinentry-curses | pinentry")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "chromium | firefox-esr")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${quill_control}/conffiles ${quill_control}/postinst ${quill_control}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
