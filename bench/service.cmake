# The service's work per request, stage by stage, on a commit of a ~100 KB tree; the database's
# share on SQLite and PostgreSQL.
ravenquill_bench(bench_service
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_service.cpp
  LIBS rq_service rq_test_support)
