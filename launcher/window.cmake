# The window program: the page of ui/ built with the machine's node into the build tree,
# embedded as brotli streams, shown in a GTK 3 window with a WebKitGTK 4.1 web view.
# epoxy: the window asks the display's OpenGL for its renderer.
pkg_check_modules(WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 epoxy)
# GLib's module loader asks every program to export all its symbols (-Wl,--export-dynamic), so
# that a GtkBuilder file can name the program's functions; the window names none. Exported, the
# program's own copies of the standard library's inline functions would stand in for WebKit's
# (the dynamic linker looks in the program first), and WebKit would run code built with our
# flags: under the sanitizers, copies whose type checks cannot know WebKit's objects.
get_target_property(WEBVIEW_LINK_OPTIONS PkgConfig::WEBVIEW INTERFACE_LINK_OPTIONS)
list(REMOVE_ITEM WEBVIEW_LINK_OPTIONS "-Wl,--export-dynamic")
set_property(TARGET PkgConfig::WEBVIEW PROPERTY INTERFACE_LINK_OPTIONS "${WEBVIEW_LINK_OPTIONS}")
find_program(ZENTILL_NODE node REQUIRED)
find_program(ZENTILL_NPM npm REQUIRED)
find_program(ZENTILL_CONVERT convert REQUIRED)

# Build tool; runs at build time only.
add_executable(embed_assets tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)

# Embeds every file of `folder` as the asset map `symbol` in `out` (extra arguments are passed on).
function(zentill_embed_assets out symbol folder)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:embed_assets> ${out} ${symbol} ${folder} ${ARGN}
    DEPENDS embed_assets ${ZENTILL_EMBED_DEPENDS}
    COMMENT "Embedding ${folder}")
endfunction()

set(UI_SRC ${CMAKE_CURRENT_SOURCE_DIR}/ui)
set(UI_BIN ${CMAKE_CURRENT_BINARY_DIR}/ui)
add_custom_command(OUTPUT ${UI_BIN}/npm-ci.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${UI_BIN}
  COMMAND ${CMAKE_COMMAND} -E copy ${UI_SRC}/package.json ${UI_SRC}/package-lock.json ${UI_BIN}
  COMMAND ${ZENTILL_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_BIN}/npm-ci.stamp
  WORKING_DIRECTORY ${UI_BIN}
  DEPENDS ${UI_SRC}/package.json ${UI_SRC}/package-lock.json
  COMMENT "Installing the page's packages")
file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS ${UI_SRC}/src/*)
file(GLOB UI_BRANDING CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/backend/assets/branding/*)
add_custom_command(OUTPUT ${UI_BIN}/dist.stamp
  COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=${UI_BIN}/node_modules ${ZENTILL_NODE} ${UI_SRC}/build.js ${UI_BIN}/dist
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_BIN}/dist.stamp
  DEPENDS ${UI_BIN}/npm-ci.stamp ${UI_SRC}/build.js ${UI_SRC}/index.html ${UI_SOURCES} ${UI_BRANDING}
  COMMENT "Building the page")

set(ICON_DIR ${CMAKE_CURRENT_SOURCE_DIR}/icons)
set(ICON_RGBA ${CMAKE_CURRENT_BINARY_DIR}/icon-16.rgba)
add_custom_command(OUTPUT ${ICON_RGBA}
  COMMAND ${ZENTILL_CONVERT} ${ICON_DIR}/16x16.png -depth 8 RGBA:${ICON_RGBA}
  DEPENDS ${ICON_DIR}/16x16.png
  COMMENT "Decoding the window icon")

set(ZENTILL_EMBED_DEPENDS ${UI_BIN}/dist.stamp ${ICON_RGBA})
zentill_embed_assets(${CMAKE_CURRENT_BINARY_DIR}/generated/launcher_page.cpp kLauncherPage ${UI_BIN}/dist
  --raw kLauncherIcon16 ${ICON_RGBA})
unset(ZENTILL_EMBED_DEPENDS)
add_library(launcher_page STATIC ${CMAKE_CURRENT_BINARY_DIR}/generated/launcher_page.cpp)
target_link_libraries(launcher_page PUBLIC launcher_core)

# Even so, a program exports its definitions of what its libraries call, and the dynamic linker
# binds WebKit's calls to the standard library's inline functions (shared_ptr's release among
# them) to the program's copies. Under the sanitizers those copies carry the vptr check, which
# cannot know WebKit's objects (their type information is WebKit's own) and stops the program
# when WebKit drops one. The window's code and programs, whose objects come first when the
# programs are linked and so give those copies, go without that one check.
set(ZENTILL_WINDOW_CHECKS "")
if(ZENTILL_SANITIZE)
  set(ZENTILL_WINDOW_CHECKS -fno-sanitize=vptr)
endif()

# GTK and WebKit headers stay in these files.
add_library(launcher_window STATIC src/window/launcher_window.cpp)
target_link_libraries(launcher_window PUBLIC launcher_core PkgConfig::WEBVIEW)
target_compile_options(launcher_window PRIVATE -Wno-deprecated-declarations ${ZENTILL_WINDOW_CHECKS})

# The window's entry, in two programs: the build tree's own (`./scripts/run launcher`, the window
# tests), which falls back to this build's backend, and the one `cmake --install` and cpack ship,
# built apart so that it holds no path of this machine; both are named zentill-launcher.
add_library(launcher_window_main OBJECT src/window/window_main.cpp)
target_link_libraries(launcher_window_main PUBLIC launcher_window launcher_page)
target_compile_options(launcher_window_main PRIVATE ${ZENTILL_WINDOW_CHECKS})
add_executable(zentill-launcher)
target_link_libraries(zentill-launcher PRIVATE launcher_window_main launcher_setup_dev)
add_executable(zentill-launcher-shipped)
target_link_libraries(zentill-launcher-shipped PRIVATE launcher_window_main launcher_setup)
set_target_properties(zentill-launcher-shipped PROPERTIES
  OUTPUT_NAME zentill-launcher RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/shipped)

include(packaging/install.cmake)
