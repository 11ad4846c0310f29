# Windows deliverables (agent_hook, win_media) and their tests, cross-built with mingw-w64.
foreach(dir agent_hook win_media)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()
