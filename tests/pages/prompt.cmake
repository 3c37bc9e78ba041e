# quillhost -i: each line of prompt_input.txt is evaluated with the embedded object bound to
# plugin and its result printed; an error is printed and the prompt goes on; end of input ends it.
execute_process(
  COMMAND ${EMULATOR} ${HOST} --module ${MODULE} -i
  INPUT_FILE ${CMAKE_CURRENT_LIST_DIR}/prompt_input.txt
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "quillhost -i exited with ${rc}")
endif()
foreach(expected "> \"1.0.0.56\"" "> undefined" "> 40" "reading Charset failed" "> \"\"")
  string(FIND "${out}${err}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "quillhost -i did not print: ${expected}")
  endif()
endforeach()
