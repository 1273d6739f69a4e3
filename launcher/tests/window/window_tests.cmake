# The real window on a fixture page set, under a virtual X display and a session bus of its own.
find_program(ZENTILL_XVFB_RUN xvfb-run REQUIRED)
find_program(ZENTILL_DBUS_RUN dbus-run-session REQUIRED)
find_program(ZENTILL_XPROP xprop REQUIRED)
find_program(ZENTILL_IMPORT import REQUIRED)
# A window manager and a pointer driver, for maximising and dragging the window's frame.
find_program(ZENTILL_OPENBOX openbox REQUIRED)
find_program(ZENTILL_XDOTOOL xdotool REQUIRED)
# Calls on the session bus: the first launcher answers them on its main loop.
find_program(ZENTILL_GDBUS gdbus REQUIRED)

set(WINDOW_FIXTURE ${CMAKE_CURRENT_SOURCE_DIR}/window/fixture)
file(GLOB WINDOW_FIXTURE_FILES CONFIGURE_DEPENDS ${WINDOW_FIXTURE}/*)
set(ZENTILL_EMBED_DEPENDS ${WINDOW_FIXTURE_FILES})
zentill_embed_assets(${CMAKE_CURRENT_BINARY_DIR}/generated/fixture_page.cpp kFixturePage ${WINDOW_FIXTURE})
unset(ZENTILL_EMBED_DEPENDS)

add_executable(launcher_window_tests window/window_test.cpp window/window_support.cpp window/window_edges_test.cpp window/window_page_process_test.cpp
               process/process_support.cpp
               ${CMAKE_CURRENT_BINARY_DIR}/generated/fixture_page.cpp)
target_include_directories(launcher_window_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(launcher_window_tests PRIVATE launcher_window launcher_page launcher_setup_dev zentill_test_support GTest::gtest CURL::libcurl)
target_compile_options(launcher_window_tests PRIVATE -Wno-deprecated-declarations ${ZENTILL_WINDOW_CHECKS})
zentill_quick_build(launcher_window_tests TEST_CODE)
target_compile_definitions(launcher_window_tests PRIVATE
  ZENTILL_HEADLESS_BIN="$<TARGET_FILE:zentill-launcher-headless>"
  ZENTILL_BACKEND_BIN="$<TARGET_FILE:zentill-backend>"
  ZENTILL_OPENBOX="${ZENTILL_OPENBOX}"
  ZENTILL_XDOTOOL="${ZENTILL_XDOTOOL}"
  ZENTILL_GDBUS="${ZENTILL_GDBUS}"
  ZENTILL_LAUNCHER_BIN="$<TARGET_FILE:zentill-launcher>"
  ZENTILL_ICON_16="${PROJECT_SOURCE_DIR}/launcher/icons/16x16.png"
  ZENTILL_XPROP="${ZENTILL_XPROP}"
  ZENTILL_IMPORT="${ZENTILL_IMPORT}"
  ZENTILL_ARTEFACTS="${PROJECT_BINARY_DIR}/artefacts"
  ZENTILL_BUILD_DIR="${PROJECT_BINARY_DIR}"
  ZENTILL_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
# The installed cases install the tree: its shipped programs too.
add_dependencies(launcher_window_tests zentill-launcher zentill-launcher-headless zentill-backend zentill-launcher-shipped
                 zentill-launcher-headless-shipped)
# The host-mode run starts its backend on 8000, the port of a new launcher: a test of its own
# that holds that port's lock. The installed launcher's whole setups run beside it, out of the long
# test: one on a port of its own, one where the test listens on 8000 as another program would.
set(WINDOW_HOST_MODE_CASE "LauncherProgram.InHostModeStartsTheBackendAndLoadsItsStatus:InstalledLauncher.*")
add_test(NAME launcher_window_tests
  COMMAND ${ZENTILL_XVFB_RUN} -a -s "-screen 0 1600x1000x24" ${ZENTILL_DBUS_RUN} -- $<TARGET_FILE:launcher_window_tests>
          --gtest_filter=-${WINDOW_HOST_MODE_CASE})
add_test(NAME launcher_window_host_mode
  COMMAND ${ZENTILL_XVFB_RUN} -a -s "-screen 0 1600x1000x24" ${ZENTILL_DBUS_RUN} -- $<TARGET_FILE:launcher_window_tests>
          --gtest_filter=${WINDOW_HOST_MODE_CASE})
# GTK keeps one-time allocations to the end, so leaks are not checked here.
set_tests_properties(launcher_window_tests launcher_window_host_mode PROPERTIES TIMEOUT 600
  ENVIRONMENT "WEBKIT_DISABLE_COMPOSITING_MODE=1;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1;NO_AT_BRIDGE=1")
set_tests_properties(launcher_window_host_mode PROPERTIES RESOURCE_LOCK launcher_port_8000)
# Two minutes in one process: started early (as the page's browser test is), the short tests run
# beside it instead of the run waiting for it at the end.
set_tests_properties(launcher_window_tests PROPERTIES COST 500)
