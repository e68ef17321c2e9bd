# Sequential requests through the whole transport stack beside a plain Boost.Asio client.
ravenquill_bench(bench_transport SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_transport.cpp LIBS ravenquill_core)
