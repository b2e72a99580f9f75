# cmake -DCASE=<case> -DBINARY_DIR=<dir> [-DEXPECT_REFUSAL=<regex>] -P configure_fixture.cmake
# Configures the fixture for CASE. With EXPECT_REFUSAL the configuration must fail with a message
# matching it; without, it must succeed.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/fixture -B ${BINARY_DIR}
          -DVESK_LAYERING_CASE=${CASE}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \t\r\n]+" " " text "${out}${err}")  # CMake wraps its messages
if(DEFINED EXPECT_REFUSAL)
  if(result EQUAL 0)
    message(FATAL_ERROR "case ${CASE}: the configuration succeeded; it should be refused:\n${out}${err}")
  endif()
  if(NOT text MATCHES "${EXPECT_REFUSAL}")
    message(FATAL_ERROR "case ${CASE}: refused without naming both components:\n${out}${err}")
  endif()
  message(STATUS "case ${CASE}: refused as it should be")
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "case ${CASE}: the configuration failed:\n${out}${err}")
endif()
