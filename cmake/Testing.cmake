# tessaro_add_gtest(NAME <exe> SOURCES <files...> LIBS <targets...>
#                   LABELS <unit|mount|gui|cli...> [ENVIRONMENT <VAR=value...>]
#                   [TIMEOUT <seconds>])
# One GoogleTest executable, registered test by test with ctest so that a run
# can pick a tier by label.
function(tessaro_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE test_settings ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()
