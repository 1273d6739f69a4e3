# The page's tests: tsc over the page and its tests, eslint over the page, pure functions under
# node's test runner, and the built page in Debian's headless Chromium against fake and real backends.
set(PAGE_TESTS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/page)
foreach(group typecheck lint unit browser)
  add_test(NAME launcher_page_${group}
    COMMAND ${ZENTILL_NODE} ${PAGE_TESTS_DIR}/run-tests.cjs ${group} ${UI_BIN})
endforeach()
set_tests_properties(launcher_page_typecheck launcher_page_lint launcher_page_unit PROPERTIES TIMEOUT 180)
# The longest single test: started first, so the others run beside it rather than after it.
set_tests_properties(launcher_page_browser PROPERTIES TIMEOUT 900 COST 1000
  ENVIRONMENT "ZENTILL_BACKEND_BIN=$<TARGET_FILE:zentill-backend>")
