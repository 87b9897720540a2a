# Writes OUT: one ctest test per test-bed suite of TEST_BINARY (suites whose name ends in "Bed",
# parameterised ones included), named "<suite>.*" and running that suite only, weighing PROCESSORS
# processors. Run after each build of the binary.
execute_process(
  COMMAND ${TEST_BINARY} --gtest_list_tests "--gtest_filter=*Bed.*:*Bed/*"
  WORKING_DIRECTORY ${WORKING_DIRECTORY}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_BINARY} --gtest_list_tests failed (${result}):\n${listing}")
endif()

set(content "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end in "." (a type parameter may follow).
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
    set(suite ${CMAKE_MATCH_1})
    string(APPEND content
      "add_test([==[${suite}.*]==] [==[${TEST_BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
      " LABELS bed TIMEOUT 1800 COST 1000 PROCESSORS ${PROCESSORS})\n")
  endif()
endforeach()
file(WRITE ${OUT} "${content}")
