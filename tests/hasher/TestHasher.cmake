# The tree-parallel update is tested on memory as well, against the BLAKE3 hasher state itself.
target_link_libraries(${UNIT_TEST_TARGET} PRIVATE blake3)
# Its units include oneTBB before any Qt header, as Qt's `emit` macro breaks oneTBB's headers: no
# precompiled Qt header goes before them.
set_target_properties(${UNIT_TEST_TARGET} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
# A child of the test hashes with its threads refused by the preloaded thread_faults module.
add_dependencies(${UNIT_TEST_TARGET} thread_faults)
target_compile_definitions(${UNIT_TEST_TARGET} PRIVATE THREAD_FAULTS="$<TARGET_FILE:thread_faults>")
