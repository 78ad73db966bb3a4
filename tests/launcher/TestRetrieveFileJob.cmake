# The download benchmark needs the same test server and CA as this test: its folder comes with the
# test, among the benchmarks.
if(NOT TARGET download_benchmark)
    pelwinter_add_benchmarks(bench/download)
endif()
# The memory of a download alone is measured in a process of its own.
add_dependencies(${UNIT_TEST_TARGET} download-job)
target_compile_definitions(${UNIT_TEST_TARGET} PRIVATE DOWNLOAD_JOB_BINARY="$<TARGET_FILE:download-job>")
