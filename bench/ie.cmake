# Favourites folder store on a generated folder of 100,000 shortcuts in 2,000 folders, beside find + cat of the same files.
ravenquill_bench(bench_favourites SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_favourites.cpp LIBS rq_ie)
