# Favourites folder store on a generated folder of 100,000 shortcuts in 2,000 folders, beside find + cat of the same files.
ravenquill_bench(bench_favourites SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_favourites.cpp LIBS rq_ie)
# Writing an identity into every favourite at the first read, beside the floor of a write that
# replaces each file whole (and appending in place, which does not), on the same generated folder.
ravenquill_bench(bench_stamp SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_stamp.cpp LIBS rq_ie)
