# Favourites folder store on a generated folder of 10,000 shortcuts, beside find + cat of the same files.
ravenquill_bench(bench_favourites SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_favourites.cpp LIBS rq_ie)
