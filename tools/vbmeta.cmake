brelvane_tool(vbmeta vbmeta.exe vbmeta.cpp)
target_link_libraries(vbmeta PRIVATE brelvane_avb)
