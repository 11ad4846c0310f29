# Strict warnings for our own targets only (third-party headers are system includes).
function(tervin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
