# SPDX-License-Identifier: MIT
# A document in Windows text form, for the zip: CR LF line ends, and a
# manual page rendered to plain text first.
#   cmake -DINPUT=<file> -DOUTPUT=<file> [-DGROFF=<groff>] -P windows-text.cmake
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u "${INPUT}"
    OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR errors)
    message(FATAL_ERROR "groff could not render ${INPUT}: ${errors}")
  endif()
else()
  file(READ "${INPUT}" text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
