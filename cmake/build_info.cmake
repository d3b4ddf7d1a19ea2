# Run at build time (cmake -P): writes the build's commit into a small source
# file, rewriting it only when the text changes so that an unchanged commit
# rebuilds nothing. Inputs: SOURCE_DIR (the source tree) and OUTPUT (the file).
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=12 HEAD
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE head_status ERROR_QUIET)
  if(head_status EQUAL 0 AND head)
    set(commit "${head}")
    # Uncommitted changes to tracked files: the binary is not that commit.
    execute_process(COMMAND "${GIT_EXECUTABLE}" diff --quiet HEAD --
                    WORKING_DIRECTORY "${SOURCE_DIR}"
                    RESULT_VARIABLE dirty ERROR_QUIET)
    if(NOT dirty EQUAL 0)
      set(commit "${commit}-dirty")
    endif()
  endif()
endif()

set(text "// Written by cmake/build_info.cmake at build time; not in the source tree.
#include \"utils/commandline.h\"

namespace torvex {
std::string BuildCommit() { return \"${commit}\"; }
}  // namespace torvex
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
