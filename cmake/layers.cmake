# The layers, as include roots. A target does not export src/: it links the root of its layer
# (varnok_layer_<name>), a folder of the build tree holding symbolic links to exactly the folders and
# headers of that layer and of the layers below it. A header of a higher layer is then not there, and
# including it from below fails to build ("No such file or directory"); the spellings stay those of
# the source tree ("url/url.h", "shell/shell.h"). Only the program's top, which may include anything,
# sees src/ itself. tests/unit/layers checks the rule.
set(VARNOK_INCLUDE_ROOTS "${PROJECT_BINARY_DIR}/include-roots")

# varnok_layer(<name> [PATHS <path under src/>...] [BELOW <layer>...]): the root of one layer, holding
# the given folders and headers; the layers named in BELOW come with it.
function(varnok_layer name)
  cmake_parse_arguments(L "" "" "PATHS;BELOW" ${ARGN})
  set(root "${VARNOK_INCLUDE_ROOTS}/${name}")
  # Made afresh at each configure, so that nothing a layer no longer holds stays visible. Removing a
  # root removes the links, never what they point to.
  file(REMOVE_RECURSE "${root}")
  foreach(path IN LISTS L_PATHS)
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/src/${path}")
      message(FATAL_ERROR "layer ${name}: src/${path} does not exist")
    endif()
    get_filename_component(parent "${root}/${path}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${path}" "${root}/${path}" SYMBOLIC)
  endforeach()
  add_library(varnok_layer_${name} INTERFACE)
  target_include_directories(varnok_layer_${name} INTERFACE "${root}")
  foreach(below IN LISTS L_BELOW)
    target_link_libraries(varnok_layer_${name} INTERFACE varnok_layer_${below})
  endforeach()
endfunction()

# The bottom: the URL parser, the result type and the small support pieces. It includes nothing
# above it.
varnok_layer(base PATHS url support result.h)

# The shell's portable part: its own headers, one by one, so that the core does not reach into its
# backends either. A header added to src/shell makes the build configure again.
file(GLOB _shell_headers CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}/src"
     "${PROJECT_SOURCE_DIR}/src/shell/*.h")
varnok_layer(shell PATHS ${_shell_headers} BELOW base)
# The backends: the shell and the backend's own folder.
varnok_layer(gtk PATHS shell/gtk BELOW shell)
varnok_layer(headless PATHS shell/headless BELOW shell)

# The program's lower modules: each sees the bottom and what it builds on, never the services, the
# commands, the application or the program's error.
varnok_layer(links PATHS links BELOW base)
varnok_layer(update PATHS update BELOW base)
# The values fixed at build time: a header of their own, for whatever links them.
varnok_layer(build_values PATHS config/build_values.h)
varnok_layer(launcher PATHS launcher BELOW update)
varnok_layer(config PATHS config BELOW shell)
varnok_layer(services PATHS services BELOW config launcher update)

# The program's top: everything.
add_library(varnok_layer_program INTERFACE)
target_include_directories(varnok_layer_program INTERFACE "${PROJECT_SOURCE_DIR}/src")
