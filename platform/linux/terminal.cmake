# Secrets typed on the terminal without echo.
target_sources(platform_linux PRIVATE ${CMAKE_CURRENT_LIST_DIR}/PasswordPrompt.cpp)
