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

add_executable(zentill-launcher src/window/window_main.cpp)
target_link_libraries(zentill-launcher PRIVATE launcher_window launcher_page)
target_compile_options(zentill-launcher PRIVATE ${ZENTILL_WINDOW_CHECKS})

# Installed layout: the program, its desktop entry and icons, and the backend in the resource
# folder where the launcher looks for it.
include(GNUInstallDirs)
install(TARGETS zentill-launcher RUNTIME DESTINATION bin)
if(TARGET zentill-backend)
  install(PROGRAMS $<TARGET_FILE:zentill-backend> DESTINATION lib/zentill-launcher/binaries)
  # What the backend reads at run time, beside it (it looks nowhere else).
  install(DIRECTORY ${ZENTILL_BACKEND_ASSETS}/ DESTINATION lib/zentill-launcher/binaries/assets)
endif()
# The shop's Telegram bot is a setting of the build and of the installed tree: ZENTILL_BOT_ENV
# names a file of TELEGRAM_BOT_TOKEN / TELEGRAM_BOT_USERNAME lines (packaging/bot_env.cmake),
# given when configuring or in the environment of `cmake --install` and cpack. It becomes a
# `.env` of mode 0600 beside the backend, which reads it at start. Only the file's path is kept
# in the cache, never the token.
set(ZENTILL_BOT_ENV "" CACHE FILEPATH "File with the shop's Telegram bot token and user name")
set(BOT_ENV_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/packaging/bot_env.cmake)
if(ZENTILL_BOT_ENV AND TARGET zentill-backend)
  # The program lands in its folder's build directory (no output directory is set).
  get_target_property(BACKEND_BUILD_DIR zentill-backend BINARY_DIR)
  add_custom_command(OUTPUT ${BACKEND_BUILD_DIR}/.env
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${ZENTILL_BOT_ENV} -DDEST=${BACKEND_BUILD_DIR} -P ${BOT_ENV_SCRIPT}
    DEPENDS ${ZENTILL_BOT_ENV} ${BOT_ENV_SCRIPT}
    COMMENT "Writing the bot settings beside the backend")
  add_custom_target(zentill_bot_env ALL DEPENDS ${BACKEND_BUILD_DIR}/.env)
  add_dependencies(zentill-launcher zentill_bot_env)
endif()
if(TARGET zentill-backend)
  install(CODE "
    set(bot_env \"\$ENV{ZENTILL_BOT_ENV}\")
    if(NOT bot_env)
      set(bot_env \"${ZENTILL_BOT_ENV}\")
    endif()
    if(bot_env)
      include(\"${BOT_ENV_SCRIPT}\")
      zentill_write_bot_env(\"\${bot_env}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/zentill-launcher/binaries\")
      message(STATUS \"Installing: the bot settings as lib/zentill-launcher/binaries/.env\")
    endif()")
endif()
install(FILES packaging/com.zentill.launcher.desktop DESTINATION share/applications)
foreach(size 16 32 48 64 128 256)
  install(FILES ${ICON_DIR}/${size}x${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME com.zentill.launcher.png)
endforeach()

# `cpack -G DEB` in the build tree: the launcher with its backend, as one Debian package.
set(CPACK_PACKAGE_NAME zentill-launcher)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_VENDOR Zentill)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Commercial launcher for Zentill")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zentill")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
