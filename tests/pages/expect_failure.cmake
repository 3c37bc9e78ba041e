# Runs one page that must fail: quillhost exits non-zero and its output matches EXPECT.
# Called as cmake -DHOST=... -DEMULATOR=... -DMODULE=... -DMIME=... -DPAGE=... -DEXPECT=... -P
execute_process(
  COMMAND ${EMULATOR} ${HOST} --module ${MODULE} --mime ${MIME} ${PAGE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\n" " " all "${out} ${err}")
message("${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "quillhost exited with 0; a failure was expected")
endif()
if(NOT all MATCHES "${EXPECT}")
  message(FATAL_ERROR "quillhost failed (${rc}) without the expected message: ${EXPECT}")
endif()
message("quillhost failed as expected (${rc})")
