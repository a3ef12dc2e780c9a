# The commit label printed by `tarn version`. In order: an explicit -DTARN_COMMIT=...;
# `git describe` when the source tree is a checkout of its own; the label recorded in a
# source tarball made by scripts/package (the tarball has no history); "release".
set(TARN_COMMIT "" CACHE STRING "Commit label printed by tarn version (empty: detect)")

function(tarn_detect_commit out)
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only this project's own checkout counts, not a repository the tree happens to sit in.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE top RESULT_VARIABLE rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${CMAKE_SOURCE_DIR}" src)
    endif()
    if(rc EQUAL 0 AND top STREQUAL src)
      execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty
        WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE label RESULT_VARIABLE rc
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND label)
        set(${out} "${label}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  set(stamp "${CMAKE_SOURCE_DIR}/.tarn-commit")
  if(EXISTS "${stamp}")
    file(STRINGS "${stamp}" label LIMIT_COUNT 1)
    if(label)
      set(${out} "${label}" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${out} "release" PARENT_SCOPE)
endfunction()

if(TARN_COMMIT)
  set(TARN_COMMIT_LABEL "${TARN_COMMIT}")
else()
  tarn_detect_commit(TARN_COMMIT_LABEL)
endif()
message(STATUS "tarn ${TARN_VERSION}, commit ${TARN_COMMIT_LABEL}")
