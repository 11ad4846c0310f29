# The platform-free part of the agent-hook program, compiled into the Windows
# program and, natively, into its unit tests.
set(AGENT_HOOK_LOGIC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/hook_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hook_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hook_event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../win_media/src/text_utils.cpp)
set(AGENT_HOOK_LOGIC_INCLUDES
  ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/../win_media/src)
