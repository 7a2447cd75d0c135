# Secrets typed on the terminal without echo.
target_sources(platform_linux PRIVATE ${CMAKE_CURRENT_LIST_DIR}/PasswordPrompt.cpp)
# Secrets kept out of core dumps and other processes' reach.
target_sources(platform_linux PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProcessSecrets.cpp)
