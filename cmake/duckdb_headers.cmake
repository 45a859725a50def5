# DuckDB's C headers and the facts the extension footer needs, taken from the pinned release.
if(DEFINED ENV{KELVO_DUCKDB_INCLUDE_DIR})
  set(DUCKDB_INCLUDE_DIR "$ENV{KELVO_DUCKDB_INCLUDE_DIR}")
else()
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/scripts/fetch_duckdb_headers.py" --version "${DUCKDB_VERSION}"
    OUTPUT_VARIABLE DUCKDB_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _fetch_rc)
  if(NOT _fetch_rc EQUAL 0)
    message(FATAL_ERROR "could not fetch DuckDB ${DUCKDB_VERSION} headers")
  endif()
endif()
message(STATUS "DuckDB C headers: ${DUCKDB_INCLUDE_DIR}")

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import duckdb; print(duckdb.__version__); print(duckdb.execute('PRAGMA platform').fetchone()[0])"
  OUTPUT_VARIABLE _duckdb_facts OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _facts_rc)
if(NOT _facts_rc EQUAL 0)
  message(FATAL_ERROR "the build interpreter must have duckdb==${DUCKDB_VERSION} installed")
endif()
string(REPLACE "\n" ";" _duckdb_facts "${_duckdb_facts}")
list(GET _duckdb_facts 0 _installed_version)
list(GET _duckdb_facts 1 DUCKDB_PLATFORM)
if(NOT _installed_version STREQUAL DUCKDB_VERSION)
  message(FATAL_ERROR "installed duckdb ${_installed_version} differs from the pin ${DUCKDB_VERSION}")
endif()
message(STATUS "DuckDB platform: ${DUCKDB_PLATFORM}")
