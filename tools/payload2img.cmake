brelvane_tool(tool_payload2img payload2img.exe ${CMAKE_CURRENT_LIST_DIR}/payload2img.cpp)
target_link_libraries(tool_payload2img PRIVATE brelvane_payload)
