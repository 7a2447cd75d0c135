# tessaro_add_gtest(NAME <exe> SOURCES <files...> LIBS <targets...>
#                   LABELS <unit|mount|gui|cli...> [ENVIRONMENT <VAR=value...>]
#                   [TIMEOUT <seconds>] [RESOURCE_LOCK <name>])
# One GoogleTest executable, registered test by test with ctest so that a run
# can pick a tier by label. Suites that share something the machine has only
# once name it in RESOURCE_LOCK (one name; gtest_discover_tests would flatten
# a list), and ctest runs their tests one at a time. kl386-markers: every
# tessaro process signals its start and end at the root of every kl386 mount
# of the machine and is exempt there meanwhile, which changes what the page
# cache of whatever kl386 test runs beside it may hold.
# Each test runs with TMPDIR=${TESSARO_TEST_TMPDIR}, the run's temporary
# directory, which a fixture makes before and checks to be empty after.
# A parameterised case is named by its suite's name generator
# (tests/support/CaseName.h); NO_PRETTY_VALUES keeps ctest's name to that
# name, without the bytes of the parameter appended.
function(tessaro_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE test_settings ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # An empty value would vanish from the property list and shift the pairs,
  # so only the properties that have one are named.
  # TMPDIR through ENVIRONMENT_MODIFICATION, which holds one value here, so
  # that ENVIRONMENT stays a single entry as well.
  set(properties LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT_MODIFICATION
      "TMPDIR=set:${TESSARO_TEST_TMPDIR}" FIXTURES_REQUIRED test_tmpdir)
  if(T_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${T_NAME} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
