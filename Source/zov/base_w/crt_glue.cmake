# zov_base_crt: the heap routing and the entry routine of a client library
# DLL, as objects (so they are always linked in). zov_client_dll(<target>)
# makes a shared library a client library DLL: these objects, zov_base and the
# entry routine ModuleEntryPoint. The DLL's .def file exports
#   TrivoVersionC @2
#   CrtEnableThreadCallbacks @4
add_library(zov_base_crt OBJECT ${ZOV_BASE_CRT_SOURCES})
target_link_libraries(zov_base_crt PUBLIC zov_base)

function(zov_client_dll target)
  target_link_libraries(${target} PRIVATE zov_base_crt zov_base)
  target_link_options(${target} PRIVATE -Wl,-e,ModuleEntryPoint)
  zov_product_binary(${target})
endfunction()
