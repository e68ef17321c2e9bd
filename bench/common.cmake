# Payload transform throughput beside the gzip and openssl commands on the same bytes.
ravenquill_bench(bench_crypto SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_crypto.cpp LIBS rq_common)
