# Writes the completion script `vrel completion <SHELL>` prints to OUTPUT, at build time, so that
# an install carries the scripts of the command tree it installs.
# cmake -DVREL=<program> -DSHELL=<bash|zsh|fish> -DOUTPUT=<file> -DHOME_DIR=<dir> -P this file
file(MAKE_DIRECTORY "${HOME_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOME=${HOME_DIR} XDG_CONFIG_HOME=${HOME_DIR}/.config
          VREL_NO_UPDATE_CHECK=1 "${VREL}" completion "${SHELL}"
  OUTPUT_FILE "${OUTPUT}.tmp"
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "vrel completion ${SHELL} failed (${rc}): ${err}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
