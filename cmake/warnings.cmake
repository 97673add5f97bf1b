# Every target of the project builds with the same strict warnings.
function(kestrova_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 pairs an Asio coroutine frame's class-specific operator delete with the global
    # operator new and warns about a mismatch that is not there.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(KESTROVA_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
