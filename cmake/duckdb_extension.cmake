# A loadable DuckDB extension from a MODULE target: the shared object with DuckDB's metadata
# footer as build/<name>.duckdb_extension, also copied to build/release/extension/<name>/ of the
# source tree when VESK_SOURCE_TREE_COPY is on, and installed into the package directory.
#
# The pinned release offers the config-option, client-context and scalar-bind calls only in its
# unstable C API, which binds the file to exactly that release: get_api is asked for it by name
# and the footer names it, so another release refuses the file instead of misreading the table.
function(kelvo_duckdb_extension target name)
  target_include_directories(${target} SYSTEM PRIVATE "${DUCKDB_INCLUDE_DIR}")
  target_compile_options(${target} PRIVATE ${KELVO_WARNINGS})
  target_compile_definitions(${target} PRIVATE DUCKDB_EXTENSION_NAME=${name} DUCKDB_EXTENSION_API_VERSION_UNSTABLE
    DUCKDB_EXTENSION_API_UNSTABLE_VERSION="v${DUCKDB_VERSION}")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} PREFIX "" SUFFIX ".so")
  if(NOT APPLE)
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -static-libstdc++ -static-libgcc)
  endif()

  set(_file "${CMAKE_BINARY_DIR}/${name}.duckdb_extension")
  add_custom_command(
    OUTPUT "${_file}"
    COMMAND "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/scripts/append_extension_footer.py"
            "$<TARGET_FILE:${target}>" "${_file}"
            --platform "${DUCKDB_PLATFORM}" --capi-version "v${DUCKDB_VERSION}"
            --extension-version "v${PROJECT_VERSION}" --abi C_STRUCT_UNSTABLE
    DEPENDS ${target} "${CMAKE_SOURCE_DIR}/scripts/append_extension_footer.py"
    COMMENT "Writing ${name}.duckdb_extension"
    VERBATIM)
  set(_outputs "${_file}")
  if(VESK_SOURCE_TREE_COPY)
    set(_tree_copy "${CMAKE_SOURCE_DIR}/build/release/extension/${name}/${name}.duckdb_extension")
    add_custom_command(
      OUTPUT "${_tree_copy}"
      # Copy then rename: a running process maps the old file, and overwriting it in place
      # would change the pages under it.
      COMMAND "${CMAKE_COMMAND}" -E copy "${_file}" "${_tree_copy}.tmp"
      COMMAND "${CMAKE_COMMAND}" -E rename "${_tree_copy}.tmp" "${_tree_copy}"
      DEPENDS "${_file}"
      VERBATIM)
    list(APPEND _outputs "${_tree_copy}")
  endif()
  add_custom_target(${name}_extension ALL DEPENDS ${_outputs})
  install(FILES "${_file}" DESTINATION kelvo_duckdb)
endfunction()
