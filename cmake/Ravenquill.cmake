# Helpers shared by the sub-projects.

# ravenquill_area(<target> <dir> [DEPS ...]): a static library of every source in <dir>.
# Each core area is its own library so a change in one area rebuilds only what uses it.
function(ravenquill_area target dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(_src)
    add_library(${target} STATIC ${_src})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS})
  else()
    # An area with no sources yet still carries its include path and dependencies.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
endfunction()

# ravenquill_test(<name> SOURCES ... LIBS ...): a GoogleTest executable registered with CTest.
function(ravenquill_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE RQ_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  # Tests never reach the session bus of the desktop they run on: the programs would keep the test
  # accounts' passwords in the user's own keyring. Tests that want a bus start their own.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/ravenquill-tests")
endfunction()

# ravenquill_bench(<name> SOURCES ... LIBS ...): a Google Benchmark executable (not a test).
function(ravenquill_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# ravenquill_lang_beside(<target>): the compiled catalogues in a "lang" folder next to the
# target's executable, where the program looks for them (the folder of /proc/self/exe).
function(ravenquill_lang_beside target)
  get_property(_dir GLOBAL PROPERTY RAVENQUILL_LANG_DIR)
  if(NOT _dir)
    message(FATAL_ERROR "ravenquill_lang_beside(${target}): tray/app defines the catalogues; add it first")
  endif()
  # The folder named without $<TARGET_FILE_DIR>, which would make the copy depend on the target.
  get_target_property(_out ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT _out)
    if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
      set(_out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
    else()
      get_target_property(_out ${target} BINARY_DIR)
    endif()
  endif()
  add_custom_target(${target}_lang
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${_dir} ${_out}/lang
    DEPENDS rq_lang
    VERBATIM)
  add_dependencies(${target} ${target}_lang)
endfunction()

# ravenquill_install_front_end(<target>): the program into the private folder (where the crash
# reporter sits beside it) and a relative link to it in bin, so the installation can be moved.
function(ravenquill_install_front_end target)
  install(TARGETS ${target} RUNTIME DESTINATION ${RAVENQUILL_INSTALL_PKGLIBDIR})
  file(RELATIVE_PATH _to /${CMAKE_INSTALL_BINDIR} /${RAVENQUILL_INSTALL_PKGLIBDIR}/${target})
  install(CODE "
    set(_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${target}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK \"${_to}\" \"\${_link}\" SYMBOLIC)
    message(STATUS \"Installing: \${_link} -> ${_to}\")")
endfunction()
