# The process behind a request (/proc) and the driver's messages (log and
# desktop notification).
target_sources(platform_linux PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ProcFsIdentity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DriverMessageLog.cpp)
