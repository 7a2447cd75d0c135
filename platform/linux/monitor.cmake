# The resident monitor's data-area file (written by tollgard).
target_sources(platform_linux PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MonitorAreaFile.cpp)
