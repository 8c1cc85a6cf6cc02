brelvane_tool(make_erofs make_erofs.exe ${CMAKE_CURRENT_SOURCE_DIR}/make_erofs.cpp)
target_link_libraries(make_erofs PRIVATE brelvane_erofswrite brelvane_erofs)
