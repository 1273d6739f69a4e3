# Installed layout and the Debian package (included from window.cmake): the shipped programs (the
# window and the headless one), the desktop entry, icons and manuals, the backend in the resource
# folder where the launcher looks for it, the shop's bot settings, and the package's copyright and
# changelog.
set(PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(PACKAGING_BIN ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(ZENTILL_PACKAGE_VERSION 0.1.0)
set(ZENTILL_PACKAGE_MAINTAINER "Zentill <packages@zentill.invalid>" CACHE STRING
    "Maintainer field of the Debian package: the maker's name and mail address")

install(TARGETS zentill-launcher-shipped zentill-launcher-headless-shipped RUNTIME DESTINATION bin)
if(TARGET zentill-backend)
  # As a target, so that a stripping install (cpack) strips it too.
  install(TARGETS zentill-backend RUNTIME DESTINATION lib/zentill-launcher/binaries)
  # What the backend reads at run time, beside it (it looks nowhere else).
  install(DIRECTORY ${ZENTILL_BACKEND_ASSETS}/ DESTINATION lib/zentill-launcher/binaries/assets)
endif()
install(FILES ${PACKAGING_DIR}/com.zentill.launcher.desktop DESTINATION share/applications)
foreach(size 16 32 48 64 128 256)
  install(FILES ${ICON_DIR}/${size}x${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME com.zentill.launcher.png)
endforeach()

# The manual page and the changelog as Debian keeps them: compressed at the highest level, with no
# name or time stamp in the gzip header, so that the same sources give the same package.
find_program(ZENTILL_GZIP gzip REQUIRED)
foreach(doc zentill-launcher.1 zentill-launcher-headless.1 changelog)
  add_custom_command(OUTPUT ${PACKAGING_BIN}/${doc}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PACKAGING_BIN}
    COMMAND ${ZENTILL_GZIP} -9nc ${PACKAGING_DIR}/${doc} > ${PACKAGING_BIN}/${doc}.gz
    DEPENDS ${PACKAGING_DIR}/${doc}
    COMMENT "Compressing ${doc}")
endforeach()
add_custom_target(zentill_package_docs ALL DEPENDS ${PACKAGING_BIN}/zentill-launcher.1.gz
                  ${PACKAGING_BIN}/zentill-launcher-headless.1.gz ${PACKAGING_BIN}/changelog.gz)
install(FILES ${PACKAGING_BIN}/zentill-launcher.1.gz ${PACKAGING_BIN}/zentill-launcher-headless.1.gz
        DESTINATION share/man/man1)
install(FILES ${PACKAGING_DIR}/copyright ${PACKAGING_BIN}/changelog.gz DESTINATION share/doc/zentill-launcher)

# The shop's Telegram bot is a setting of the build and of the installed tree: ZENTILL_BOT_ENV
# names a file of TELEGRAM_BOT_TOKEN / TELEGRAM_BOT_USERNAME lines (bot_env.cmake), given when
# configuring or in the environment of `cmake --install` and cpack. Only the file's path is kept
# in the cache, never the token. Where it goes:
# - the build tree: a `.env` of mode 0600 beside the backend, which reads it at start;
# - an install into a prefix of one user's own (`--prefix ~/.local`): the same, beside the
#   installed backend, readable by that user only;
# - an install for every user of the PC (prefix /usr, as the package has, or /usr/local): the
#   system configuration folder's zentill/bot.env (/etc/zentill/bot.env, /usr/local/etc/…),
#   mode 0644, which the launcher hands to the backend it starts. The package lists it as a
#   conffile, so an administrator's edit survives an upgrade; built without a bot, the package's
#   file holds only comments for the administrator to fill in.
set(ZENTILL_BOT_ENV "" CACHE FILEPATH "File with the shop's Telegram bot token and user name")
set(BOT_ENV_SCRIPT ${PACKAGING_DIR}/bot_env.cmake)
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
    include(\"${BOT_ENV_SCRIPT}\")
    zentill_install_bot_env(\"\${bot_env}\" \"\${CMAKE_INSTALL_PREFIX}\" \"\$ENV{DESTDIR}\")")
endif()

# `cpack -G DEB` in the build tree: the launcher with its backend, as one Debian package. cpack
# installs the tree as built (it builds nothing) and strips the programs in the package only.
set(CPACK_PACKAGE_NAME zentill-launcher)
set(CPACK_PACKAGE_VERSION ${ZENTILL_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Zentill)
set(CPACK_PACKAGE_CONTACT "${ZENTILL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "point-of-sale and back office of one shop, in Arabic")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Zentill runs the cash desks, stock and accounts of one shop from one PC.\n"
    "This package holds its desktop launcher, which sets the store up, starts the\n"
    "local HTTPS server the cash desks and phones connect to, and makes backups,\n"
    "and that server (zentill-backend) with its SQLite database.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZENTILL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries: the font invoices and attendance sheets are set in (Noto Sans Arabic), the
# zone database the reports' days follow, and the authorities the Bot API's certificate is checked
# against.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-core, tzdata, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(CONFIGURE OUTPUT ${PACKAGING_BIN}/conffiles CONTENT "/etc/zentill/bot.env\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PACKAGING_BIN}/conffiles)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
