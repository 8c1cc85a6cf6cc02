brelvane_tool(tool_sdat2img sdat2img.exe ${CMAKE_CURRENT_LIST_DIR}/sdat2img.cpp)
target_link_libraries(tool_sdat2img PRIVATE brelvane_blockota)
