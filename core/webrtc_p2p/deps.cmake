# SCTP of the WebRTC data channels.
find_library(TERVIN_USRSCTP usrsctp REQUIRED)
target_link_libraries(tervin_core_static PUBLIC ${TERVIN_USRSCTP})
