# One INTERFACE target carries the project's compile settings and warnings.
# Every target of ours links it PRIVATE; third-party code does not.
set(TESSARO_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Wcast-align
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)

# CI builds with warnings as errors, so a warning never lands; a developer's
# build keeps them warnings while the work is under way.
option(TESSARO_WERROR "Treat compiler warnings in the project's own code and its tests as errors" OFF)
if(TESSARO_WERROR)
  list(APPEND TESSARO_WARNINGS -Werror)
endif()

add_library(project_settings INTERFACE)
target_compile_features(project_settings INTERFACE cxx_std_20)
target_compile_options(project_settings INTERFACE ${TESSARO_WARNINGS} -D_FILE_OFFSET_BITS=64)
target_include_directories(project_settings INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)

# The one version of the project, handed to the code as ProjectVersion.h.
configure_file(${CMAKE_CURRENT_LIST_DIR}/templates/ProjectVersion.h.in ${PROJECT_BINARY_DIR}/generated/ProjectVersion.h @ONLY)

# Tests and benchmarks: the product's warnings, with -Werror when it is on.
# -Wrestrict: GCC 12 warns wrongly on inlined std::string concatenation
# (GCC bug 105329), which tests do a lot of; clang has no such warning.
add_library(test_settings INTERFACE)
target_compile_features(test_settings INTERFACE cxx_std_20)
target_compile_options(test_settings INTERFACE ${TESSARO_WARNINGS} -D_FILE_OFFSET_BITS=64
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
target_include_directories(test_settings INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
