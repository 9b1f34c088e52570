# The floors of src/: each room and the rooms below it that its files may include. A file of
# a room not listed here, or an include of a room its own does not list, stops the build, so
# a lower floor never comes to depend on a higher one and no two rooms include each other.
# A room holds its subfolders unless they are rooms themselves.
# Run as: cmake -DSRC=<the src folder> -DSTAMP=<file to touch> -P floors.cmake
cmake_minimum_required(VERSION 3.25)

set(floors
    "text:"
    "http:text"
    "log:text"
    "metrics:http text"
    "graph:"
    "router:http text"
    "queue:log text"
    "scheduler:log queue text"
    "serde:text"
    "core/runtime:log text"
    "core/net:core/runtime log metrics text"
    "core:core/net core/runtime http log metrics router text"
    "core/http1:core core/net core/runtime http log metrics router text"
    "core/http2:core core/net core/runtime http log metrics router text"
    "core/websocket:core core/net core/runtime http log metrics text"
    "core/server:core core/http1 core/http2 core/websocket core/net core/runtime http log metrics router text"
    "python/binding:log text"
    "python/services:python/binding core/runtime graph log metrics queue scheduler serde text"
    "python/asgi:python/binding python/services core core/http1 core/http2 core/websocket core/server core/net core/runtime http log metrics router text"
    "python:python/asgi python/services python/binding core core/server core/runtime http log metrics text")

set(rooms)
foreach(floor IN LISTS floors)
    string(REGEX MATCH "^([^:]+):(.*)$" _ "${floor}")
    set(room ${CMAKE_MATCH_1})
    string(REPLACE " " ";" may "${CMAKE_MATCH_2}")
    list(APPEND rooms ${room})
    set(may_${room} ${may})
endforeach()

# The room of a path below src/: the longest room it starts with.
function(room_of path out)
    set(best "")
    foreach(room IN LISTS rooms)
        string(LENGTH "${room}" n)
        string(LENGTH "${best}" b)
        if((path STREQUAL room OR path MATCHES "^${room}/") AND n GREATER b)
            set(best ${room})
        endif()
    endforeach()
    set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(problems)
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.hpp ${SRC}/*.cpp ${SRC}/*.h)
foreach(file IN LISTS files)
    get_filename_component(dir ${file} DIRECTORY)
    room_of("${dir}" own)
    if(own STREQUAL "")
        list(APPEND problems "${file}: its folder is no room of cmake/floors.cmake")
        continue()
    endif()
    file(STRINGS ${SRC}/${file} includes REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS includes)
        string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
        set(target ${CMAKE_MATCH_1})
        if(NOT EXISTS ${SRC}/${target})
            continue()  # not ours
        endif()
        get_filename_component(target_dir ${target} DIRECTORY)
        room_of("${target_dir}" theirs)
        if(NOT theirs STREQUAL own AND NOT theirs IN_LIST may_${own})
            list(APPEND problems "${file}: includes ${target}, but ${own} may not include ${theirs}")
        endif()
    endforeach()
endforeach()
if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Includes against the floors of src/:\n  ${text}")
endif()
file(TOUCH ${STAMP})
