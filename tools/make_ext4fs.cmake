brelvane_tool(make_ext4fs make_ext4fs.exe ${CMAKE_CURRENT_SOURCE_DIR}/make_ext4fs.cpp)
target_link_libraries(make_ext4fs PRIVATE brelvane_ext4write)
configure_file(${CMAKE_SOURCE_DIR}/data/file_contexts_AOSP ${BRELVANE_BIN_DIR}/file_contexts_AOSP COPYONLY)
