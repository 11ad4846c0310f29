# Strict warnings for our own targets only (third-party headers are system includes).
function(tervin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports false -Wrestrict positives on std::string at -O3 (GCC bug 105329).
    target_compile_options(${target} PRIVATE -Wno-restrict)
    # It also pairs Asio's coroutine-frame operator delete with the wrong
    # allocation function once a coroutine is inlined (false positive; the
    # frame's own operator new and delete always match).
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT (TERVIN_SANITIZE OR TERVIN_TSAN))
    # At -O3 (Release) its flow analysis also misreads vectors built from
    # initializer lists and then grown (array-bounds, maybe-uninitialized):
    # keep them visible, not fatal.
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:Release>:-Wno-error=array-bounds -Wno-error=maybe-uninitialized>)
  endif()
  if(TERVIN_SANITIZE OR TERVIN_TSAN)
    # Sanitizer instrumentation makes g++ 12 flow analysis report false positives
    # (maybe-uninitialized, mismatched-new-delete in coroutine frames): keep them visible, not fatal.
    target_compile_options(${target} PRIVATE -Wno-error)
  endif()
endfunction()
