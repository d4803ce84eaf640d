# host_headers(TARGET): an interface library with the build machine's header-only Boost and
# nlohmann/json, for a cross build, which finds no package of the build machine. Each is linked
# into a folder of its own, so that none of the machine's other headers is seen.
function(host_headers target)
  set(dir ${CMAKE_BINARY_DIR}/host-include)
  foreach(lib boost nlohmann)
    if(NOT EXISTS ${dir}/${lib})
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK /usr/include/${lib} ${dir}/${lib} SYMBOLIC)
    endif()
  endforeach()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${dir})
endfunction()
