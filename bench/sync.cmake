# End to end: the ravenquill program syncing a generated favourites folder with the service program
# on loopback (first sync, no change, one change), beside find + cat of the same folder.
if(TARGET ravenquill AND TARGET ravenquill-service)
  ravenquill_bench(bench_sync SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_sync.cpp LIBS rq_test_support)
  target_compile_definitions(bench_sync PRIVATE RQ_RAVENQUILL_PROGRAM="$<TARGET_FILE:ravenquill>")
  add_dependencies(bench_sync ravenquill ravenquill-service)
endif()

# In one process: the sync engine over a generated favourites folder (the tray program's case).
if(TARGET ravenquill-service)
  ravenquill_bench(bench_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_engine.cpp LIBS rq_ie ravenquill_core rq_test_support)
  add_dependencies(bench_engine ravenquill-service)
endif()
