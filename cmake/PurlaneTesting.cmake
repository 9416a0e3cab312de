# purlane_add_gtest(<target>): register a GoogleTest program with CTest.
# Natively every test case becomes a CTest test of its own. In a cross build
# each program is one CTest test: every test run there starts a Wine process,
# and one per program keeps the run short. A test case that hangs fails
# after two minutes (the longest takes seconds on a busy machine) instead of
# holding up the whole run.
include(GoogleTest)
function(purlane_add_gtest target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120)
  endif()
endfunction()
