# Included after every project() of the llama.cpp build (CMAKE_PROJECT_INCLUDE).
# Its model library and its common library are some 250 sources that each
# parse the same large headers: compiled in batches of one translation unit
# they take about a third of the CPU time. The kernels (ggml) stay as they are:
# their sources share static names and want their own optimisation.
if(PROJECT_NAME STREQUAL "llama.cpp")
  function(vd_title_runtime_unity)
    foreach(target llama llama-common)
      if(TARGET ${target})
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
      endif()
    endforeach()
    # Sources whose file-local names clash with another's in one batch.
    set_source_files_properties(${CMAKE_SOURCE_DIR}/src/models/gemma4.cpp DIRECTORY ${CMAKE_SOURCE_DIR}/src
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/common/chat.cpp ${CMAKE_SOURCE_DIR}/common/json.cpp
      DIRECTORY ${CMAKE_SOURCE_DIR}/common PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vd_title_runtime_unity)
endif()
