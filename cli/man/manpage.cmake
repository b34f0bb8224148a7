# Writes the man page of a tool with help2man, from the tool's own --help and
# --version, and adds a section with the --help of each subcommand.
#
#   cmake -DHELP2MAN=... -DTOOL=... -DNAME="..." -DSUBCOMMANDS="a;b" [-DEXTRA=file.h2m] -DOUTPUT=... -P manpage.cmake
set(include_file "${OUTPUT}.h2m")
set(text "[SEE ALSO]\n${SEE_ALSO}\n")
# Sections of the tool's own (EXAMPLES, ENVIRONMENT, EXIT STATUS).
if(EXTRA)
  file(READ "${EXTRA}" extra)
  string(APPEND text "${extra}")
endif()
if(SUBCOMMANDS)
  string(APPEND text "[SUBCOMMANDS]\n")
  foreach(subcommand ${SUBCOMMANDS})
    execute_process(COMMAND "${TOOL}" ${subcommand} --help
      OUTPUT_VARIABLE help RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${TOOL} ${subcommand} --help failed")
    endif()
    # roff: a backslash is written \e; a line that starts with . or ' is
    # protected by a zero-width character.
    string(REPLACE "\\" "\\e" help "${help}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
    string(APPEND text ".SS ${subcommand}\n.nf\n${help}\n.fi\n")
  endforeach()
endif()
file(WRITE "${include_file}" "${text}")
execute_process(
  COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --name "${NAME}" --include "${include_file}"
          --output "${OUTPUT}" "${TOOL}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${TOOL}")
endif()
