brelvane_tool(superimg superimg.exe superimg.cpp)
target_link_libraries(superimg PRIVATE brelvane_super)
