# The kl386 control channel: Unix-domain socket server and client.
target_sources(platform_linux PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ControlChannel.cpp)
