brelvane_tool(tool_simg2img simg2img ${CMAKE_CURRENT_LIST_DIR}/simg2img.cpp)
target_link_libraries(tool_simg2img PRIVATE brelvane_sparse)
