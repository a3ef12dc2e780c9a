# Runs the compiler's thread-safety analysis over violations.cpp and checks that it reports
# exactly the lines marked "// flagged": an analysis that stays silent would pass every build.
# -D COMPILER=... -D SOURCE=... -D INCLUDE=...
file(STRINGS "${SOURCE}" lines)
set(expected "")
set(n 0)
foreach(line IN LISTS lines)
  math(EXPR n "${n} + 1")
  if(line MATCHES "// flagged$")
    list(APPEND expected ${n})
  endif()
endforeach()

execute_process(
  COMMAND "${COMPILER}" -std=c++20 -fsyntax-only -Wthread-safety "-I${INCLUDE}" "${SOURCE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "violations\\.cpp:[0-9]+:[0-9]+: (warning|error)[^\n]*" found "${err}")
set(reported "")
foreach(f IN LISTS found)
  string(REGEX REPLACE "^violations\\.cpp:([0-9]+):.*" "\\1" l "${f}")
  list(APPEND reported ${l})
endforeach()
list(REMOVE_DUPLICATES reported)
list(SORT reported COMPARE NATURAL)

if(NOT rc EQUAL 0 OR NOT reported STREQUAL expected)
  message(FATAL_ERROR "thread-safety analysis: expected reports on lines [${expected}], "
                      "got [${reported}] (exit ${rc}):\n${err}")
endif()
