# The driver signals: marker opens at the root of each mounted kl386 file system.
target_sources(platform_linux PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MountMarkerSignal.cpp)
