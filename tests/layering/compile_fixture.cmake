# cmake -DCOMPILER=<c++> -DSOURCE=<file> -DINCLUDE=<dir> -DFORM=<n> [-DEXPECT_ERROR=<regex>]
#       -P compile_fixture.cmake
# Compiles SOURCE (syntax only) with VESK_FIXTURE_FORM=FORM. With EXPECT_ERROR the compiler must
# refuse it with a message matching it; without, it must build.
execute_process(
  COMMAND ${COMPILER} -std=c++23 -fsyntax-only -I${INCLUDE} -DVESK_FIXTURE_FORM=${FORM} ${SOURCE}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(DEFINED EXPECT_ERROR)
  if(result EQUAL 0)
    message(FATAL_ERROR "form ${FORM}: it built; it should be refused")
  endif()
  if(NOT "${out}${err}" MATCHES "${EXPECT_ERROR}")
    message(FATAL_ERROR "form ${FORM}: refused, but not for naming a path:\n${out}${err}")
  endif()
  message(STATUS "form ${FORM}: refused as it should be")
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "form ${FORM}: the consumer as it should be written did not build:\n${out}${err}")
endif()
