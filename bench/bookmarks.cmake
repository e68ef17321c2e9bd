# The bookmark model on generated trees of 1,000 to 100,000 nodes with 1% edits on each side.
ravenquill_bench(bench_bookmarks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_bookmarks.cpp ${PROJECT_SOURCE_DIR}/tests/bookmarks/tree_gen.cpp
  LIBS rq_bookmarks)
