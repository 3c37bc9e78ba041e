# Our own targets build with every warning as an error; third-party sources do not.
function(quill_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
