brelvane_tool(tool_fciv fciv ${CMAKE_CURRENT_LIST_DIR}/fciv.cpp)
target_link_libraries(tool_fciv PRIVATE OpenSSL::Crypto brelvane_io)
