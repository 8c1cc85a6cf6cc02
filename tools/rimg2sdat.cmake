brelvane_tool(tool_rimg2sdat rimg2sdat ${CMAKE_CURRENT_LIST_DIR}/rimg2sdat.cpp)
target_link_libraries(tool_rimg2sdat PRIVATE brelvane_blockota)
