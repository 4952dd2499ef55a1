# kestle_embed_files(TARGET DIR): a static library TARGET that defines
# kestle::api::EmbeddedUi() over every file below DIR, with the bytes compiled
# in. A missing or empty DIR gives an absent tree (the dashboard then answers
# 503). Adding, changing or removing a file below DIR rebuilds the library.
set(KESTLE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_generate.cmake)

function(kestle_embed_files target dir)
  # CONFIGURE_DEPENDS re-runs the glob on every build, so a folder that
  # appears or changes its file list later is picked up without a manual
  # reconfigure.
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${dir}/*")
  # The file list itself is a dependency too (rewritten only when it
  # changes), so a removed file or folder regenerates the source as well.
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}.files)
  string(REPLACE ";" "\n" names "${files}")
  file(CONFIGURE OUTPUT ${listing} CONTENT "${names}\n" @ONLY)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -P ${KESTLE_EMBED_SCRIPT}
    DEPENDS ${files} ${listing} ${KESTLE_EMBED_SCRIPT}
    COMMENT "Embedding ${dir}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC kestle_api)
endfunction()
