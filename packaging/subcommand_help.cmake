# cmake -P subcommand_help.cmake: a help2man include file with the --help of each subcommand of a program, so that
# its man page tells what `PROGRAM COMMAND --help` tells.
#   PROGRAM   the program
#   COMMANDS  the subcommands, words joined by ':' (host;profile:add;...)
#   OUTPUT    the include file to write
foreach(variable PROGRAM COMMANDS OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "subcommand_help.cmake: ${variable} is not set")
  endif()
endforeach()
get_filename_component(name ${PROGRAM} NAME)
set(text "[COMMANDS]\n")
foreach(command ${COMMANDS})
  string(REPLACE ":" ";" words "${command}")
  execute_process(COMMAND ${PROGRAM} ${words} --help OUTPUT_VARIABLE help RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${name} ${words} --help failed")
  endif()
  list(JOIN words " " shown)
  # Kept as printed (no filling); backslashes and lines that start like a request are escaped for roff.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS \"${name} ${shown}\"\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
