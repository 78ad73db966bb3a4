# How the test programs' own units are compiled. The code under test is built as everywhere else; only the
# tests' units change, since parsing Qt's headers and optimising took most of their compile time while the
# tests spend their run time in the code under test, the test server and the programs they start. The test
# support library keeps the build type's optimisation: its writers of patches and trees make the tests' data,
# which is where a test program spends its own time.

# pelwinter_test_code_options(<target>): the target's units are optimised as far as debugging stays exact
# (-Og instead of the build type's -O2; -g stays), in the optimised build types.
function(pelwinter_test_code_options target)
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
    endif()
endfunction()

# pelwinter_linked_usage(<key> <providers> <target>): what a target's units receive from what it links,
# direct or not: the macros and options that decide what a header such as <QTest> declares (QTEST_MAIN
# makes a QApplication only where Qt's Widgets module is linked), as a string in <key>, and the linked
# targets that give them in <providers>.
function(pelwinter_linked_usage key_out providers_out target)
    set(seen)
    set(usage)
    set(providers)
    get_target_property(queue ${target} LINK_LIBRARIES)
    if(NOT queue)
        set(queue)
    endif()
    while(queue)
        list(POP_FRONT queue item)
        # $<LINK_GROUP:RESCAN,a,b>, $<LINK_ONLY:a>: the targets named inside
        if(item MATCHES "^\\$<[A-Z_]+:(.*)>$")
            string(REPLACE "," ";" inner "${CMAKE_MATCH_1}")
            list(APPEND queue ${inner})
            continue()
        endif()
        if(NOT TARGET ${item} OR item IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${item})
        get_target_property(real ${item} ALIASED_TARGET)
        if(real)
            list(APPEND queue ${real})
            continue()
        endif()
        get_target_property(definitions ${item} INTERFACE_COMPILE_DEFINITIONS)
        get_target_property(options ${item} INTERFACE_COMPILE_OPTIONS)
        if(definitions OR options)
            list(APPEND providers ${item})
            list(APPEND usage "${item}: ${definitions} ${options}")
        endif()
        get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
        if(links)
            list(APPEND queue ${links})
        endif()
    endwhile()
    list(SORT usage)
    list(SORT providers)
    set(${key_out} "${usage}" PARENT_SCOPE)
    set(${providers_out} "${providers}" PARENT_SCOPE)
endfunction()

# pelwinter_share_test_headers(<targets>...): every unit of these test programs includes <QTest>, and
# parsing it was the larger part of a unit's time at -Og. Programs of this folder that receive the same
# macros from what they link share one precompiled <QTest>, made once by an object library of their own
# that links only what gives those macros. It holds nothing else, so no unit compiles here only because the
# precompiled header brought an include it lacks. Only with GCC, which reads a precompiled header only where
# the macros match and else parses the header as usual. A program whose units must include something before
# any Qt header (oneTBB's headers, since Qt's `emit` macro breaks them) sets DISABLE_PRECOMPILE_HEADERS on
# its target and is left out; so are programs of other folders, as Qt's test module defines the folders of
# the program's sources and build as macros.
function(pelwinter_share_test_headers)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
        return()
    endif()
    set(keys)
    foreach(target IN LISTS ARGN)
        get_target_property(disabled ${target} DISABLE_PRECOMPILE_HEADERS)
        get_target_property(folder ${target} BINARY_DIR)
        if(disabled OR NOT folder STREQUAL CMAKE_CURRENT_BINARY_DIR)
            continue()
        endif()
        pelwinter_linked_usage(usage providers ${target})
        string(MD5 key "${usage}")
        string(SUBSTRING ${key} 0 8 key)
        if(NOT key IN_LIST keys)
            list(APPEND keys ${key})
            set(providers_${key} ${providers})
        endif()
        list(APPEND members_${key} ${target})
    endforeach()
    foreach(key IN LISTS keys)
        list(LENGTH members_${key} count)
        if(count LESS 2)
            continue() # making the header would cost what one program saves
        endif()
        set(pch testheaders_${key})
        set(source ${CMAKE_CURRENT_BINARY_DIR}/${pch}.cpp)
        file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled header's own unit.\n")
        add_library(${pch} OBJECT ${source})
        # Only what gives the macros, so that the header is made at the start of the build, not after the
        # libraries under test.
        target_link_libraries(${pch} PRIVATE ${providers_${key}})
        set_target_properties(${pch} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
        pelwinter_test_code_options(${pch})
        target_precompile_headers(${pch} PRIVATE <QTest>)
        foreach(target IN LISTS members_${key})
            set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${pch})
            # the unit of moc's output of a test is empty (the test includes its .moc): reading the
            # precompiled header would be all its work
            set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
                                        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endforeach()
    endforeach()
endfunction()
