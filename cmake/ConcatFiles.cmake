# cmake -DOUTPUT=<file> -DINPUTS=<a;b;...> -P ConcatFiles.cmake
# Joins text files, each ended by a line feed.
file(WRITE "${OUTPUT}.tmp" "")
foreach(input IN LISTS INPUTS)
    file(READ "${input}" content)
    if(NOT content MATCHES "\n$")
        string(APPEND content "\n")
    endif()
    file(APPEND "${OUTPUT}.tmp" "${content}")
endforeach()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
