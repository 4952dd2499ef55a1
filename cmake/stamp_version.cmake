# Writes the version source: the commit of SRC when it is a git checkout, "dev" otherwise.
set(version "dev")
if(EXISTS "${SRC}/.git")
  execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
    OUTPUT_VARIABLE rev RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    set(version "${rev}")
  endif()
endif()
set(content "namespace kestle {\nextern const char* const kVersion = \"${version}\";\n}\n")
# Written only when the text changes, so an unchanged version compiles nothing.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${content}" @ONLY)
