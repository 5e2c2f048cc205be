# Writes OUT, a header defining MORV_REVISION as the git commit of SOURCE_DIR
# ("unknown" outside git), and leaves it untouched when the commit has not
# changed, so that only a new commit rebuilds what includes it. Run at every
# build (not at configure time), so the revision is the commit built.
set(revision unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result ERROR_QUIET)
  if(result EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(revision ${head})
  endif()
endif()
set(text "#define MORV_REVISION \"${revision}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
