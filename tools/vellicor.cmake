brelvane_tool(vellicor Vellicor.exe ${CMAKE_CURRENT_LIST_DIR}/vellicor.cpp)
target_link_libraries(vellicor PRIVATE brelvane_erofs brelvane_ext4read brelvane_sparse brelvane_fsmeta brelvane_io)
