# The platform-free part of the media library, compiled into the DLL and,
# natively, into its unit tests and benchmark.
set(WIN_MEDIA_LOGIC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/capture_logic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/encoder_logic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/input_logic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/window_logic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/audio_logic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/text_utils.cpp)
set(WIN_MEDIA_LOGIC_INCLUDES
  ${CMAKE_CURRENT_LIST_DIR}/src
  ${CMAKE_CURRENT_LIST_DIR}/include)
