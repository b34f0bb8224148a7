# Makes the bash completion of opm: TEMPLATE with the option tables TOOL
# prints (--bash-completion-table) in place of @OPM_COMPLETION_TABLE@,
# written to OUTPUT.
execute_process(COMMAND ${TOOL} --bash-completion-table OUTPUT_VARIABLE table RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TOOL} --bash-completion-table failed: ${result}")
endif()
string(REGEX REPLACE "\n$" "" table "${table}")
file(READ ${TEMPLATE} text)
string(REPLACE "@OPM_COMPLETION_TABLE@" "${table}" text "${text}")
file(WRITE ${OUTPUT}.new "${text}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
