brelvane_tool(bootimg bootimg.exe bootimg.cpp)
target_link_libraries(bootimg PRIVATE brelvane_bootimg)
