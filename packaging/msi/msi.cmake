# The Windows installers (build-msi.sh): `cmake --build --preset windows --target quill_msi`
# writes build/windows/package/quillmark-VERSION-{machine,user}.msi, signed when the packager
# names a certificate and key.
set(QUILL_SIGN_CERT "$ENV{QUILL_SIGN_CERT}" CACHE FILEPATH "Authenticode certificate (PEM, with its chain)")
set(QUILL_SIGN_KEY "$ENV{QUILL_SIGN_KEY}" CACHE FILEPATH "Authenticode private key (PEM)")
set(QUILL_SIGN_PASS_FILE "$ENV{QUILL_SIGN_PASS_FILE}" CACHE FILEPATH "file whose first line is the key's password")

set(quill_stage_dir ${CMAKE_BINARY_DIR}/packaging/stage)
quill_stage(${quill_stage_dir} quillmark-bridge.exe)
add_custom_target(quill_msi
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND ${CMAKE_COMMAND} -E env QUILL_SIGN_CERT=${QUILL_SIGN_CERT} QUILL_SIGN_KEY=${QUILL_SIGN_KEY}
          QUILL_SIGN_PASS_FILE=${QUILL_SIGN_PASS_FILE} QUILL_STRIP=${CMAKE_STRIP}
          bash ${CMAKE_CURRENT_LIST_DIR}/build-msi.sh ${CMAKE_BINARY_DIR}/package ${PROJECT_VERSION}
          ${quill_stage_dir} $<TARGET_FILE:quill_module> $<TARGET_FILE:quillmark_bridge>
          $<TARGET_FILE:quillcert> $<TARGET_FILE:quillhost>
  DEPENDS quill_stage quill_module quillmark_bridge quillcert quillhost
  COMMENT "Building the Windows installers" VERBATIM)
