# Installs the build in BUILD_DIR to a prefix under WORK_DIR, builds the
# consumer project against that prefix only, runs it and compares its output
# with expected.txt byte for byte.
#   cmake -DBUILD_DIR=.. -DSOURCE_DIR=.. -DWORK_DIR=.. [-DGENERATOR=..] [-DCONFIG=..]
#         [-DCXX_COMPILER=..] [-DLINK_FLAGS=..] -P check_consumer.cmake

foreach(var BUILD_DIR SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()

set(prefix "${WORK_DIR}/prefix")
set(build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")

set(config_args)
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" ${config_args})
# The detail/ headers (hooks for the tests) are not installed, and no
# installed header needs one.
file(GLOB_RECURSE headers "${prefix}/include/*.h")
if(NOT headers)
  message(FATAL_ERROR "no headers installed under ${prefix}/include")
endif()
foreach(h IN LISTS headers)
  file(STRINGS "${h}" detail_includes REGEX "#include \"trolvane/detail/")
  if(h MATCHES "/detail/" OR detail_includes)
    message(FATAL_ERROR "installed ${h} is or needs a detail/ header")
  endif()
endforeach()

set(configure_args)
if(GENERATOR)
  list(APPEND configure_args -G "${GENERATOR}")
endif()
if(CXX_COMPILER)
  list(APPEND configure_args "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()
if(LINK_FLAGS)
  list(APPEND configure_args "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
endif()
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/consumer" -B "${build}" ${configure_args}
  "-DCMAKE_PREFIX_PATH=${prefix}")
# The package must come from the fresh prefix, not from a copy installed elsewhere.
file(STRINGS "${build}/CMakeCache.txt" found REGEX "^trolvane_DIR:")
string(REGEX REPLACE "^[^=]*=" "" found "${found}")
file(REAL_PATH "${found}" found)
file(REAL_PATH "${prefix}" prefix_real)
string(FIND "${found}" "${prefix_real}/" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "trolvane found in ${found}, not under ${prefix_real}")
endif()
run("${CMAKE_COMMAND}" --build "${build}" ${config_args})

find_program(program convert_buffer PATHS "${build}" "${build}/${CONFIG}" NO_DEFAULT_PATH REQUIRED)
execute_process(COMMAND "${program}" RESULT_VARIABLE rc OUTPUT_FILE "${WORK_DIR}/actual.txt")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "convert_buffer ended with ${rc}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
  "${WORK_DIR}/actual.txt" "${SOURCE_DIR}/tests/consumer/expected.txt" RESULT_VARIABLE differ)
if(differ)
  file(READ "${WORK_DIR}/actual.txt" actual HEX)
  message(FATAL_ERROR "convert_buffer output differs from expected.txt; hex: ${actual}")
endif()
message(STATUS "consumer built against ${prefix} and printed the expected bytes")
