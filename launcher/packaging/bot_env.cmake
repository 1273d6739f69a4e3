# Writes the shop's bot settings where the backend finds them. Used by the build (for the build
# tree's backend) and by the install step (install.cmake says where each install keeps them).
#   cmake -DSOURCE=<bot file> -DDEST=<folder of the backend> -P bot_env.cmake
# The bot file holds `TELEGRAM_BOT_TOKEN=…` and `TELEGRAM_BOT_USERNAME=…` lines (blank lines and
# `#` comments allowed); anything else is refused, so no other setting slips into the backend.
cmake_minimum_required(VERSION 3.25)

# The token and user name of a good bot file, into `token_var` and `username_var`.
function(zentill_read_bot_env source token_var username_var)
  if(NOT EXISTS "${source}" OR IS_DIRECTORY "${source}")
    message(FATAL_ERROR "bot settings file not found: ${source}")
  endif()
  file(STRINGS "${source}" lines ENCODING UTF-8)
  set(token "")
  set(username "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(line MATCHES "^TELEGRAM_BOT_TOKEN=(.*)$")
      set(token "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^TELEGRAM_BOT_USERNAME=(.*)$")
      set(username "${CMAKE_MATCH_1}")
    else()
      message(FATAL_ERROR "${source}: only TELEGRAM_BOT_TOKEN and TELEGRAM_BOT_USERNAME lines belong here")
    endif()
  endforeach()
  if(NOT token MATCHES "^[0-9]+:[A-Za-z0-9_-]+$")
    message(FATAL_ERROR "${source}: TELEGRAM_BOT_TOKEN is missing or not of the form <digits>:<letters>")
  endif()
  string(REGEX REPLACE "^@" "" username "${username}")
  if(NOT username MATCHES "^[A-Za-z0-9_]+$")
    message(FATAL_ERROR "${source}: TELEGRAM_BOT_USERNAME is missing or has characters a bot name cannot have")
  endif()
  set(${token_var} "${token}" PARENT_SCOPE)
  set(${username_var} "${username}" PARENT_SCOPE)
endfunction()

# `text` as `file`, made with `mode_list` (file(CHMOD) permissions) before it is filled: a file
# closed to others is never readable by them, not even for a moment.
function(zentill_write_settings_file file text)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PERMISSIONS")
  get_filename_component(dir "${file}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(REMOVE "${file}")
  file(TOUCH "${file}")
  file(CHMOD "${file}" PERMISSIONS ${arg_PERMISSIONS})
  file(WRITE "${file}" "${text}")
endfunction()

# A `.env` beside the backend in `dest_dir`, readable by its owner only.
function(zentill_write_bot_env source dest_dir)
  zentill_read_bot_env("${source}" token username)
  zentill_write_settings_file("${dest_dir}/.env" "TELEGRAM_BOT_TOKEN=${token}\nTELEGRAM_BOT_USERNAME=${username}\n"
                              PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

# The install step's part: `source` (empty: no bot given) for an install into `prefix` (staged
# under `destdir`). An install for every user of the PC (prefix /usr or /usr/local) keeps the
# settings in <system configuration folder>/zentill/bot.env, readable by everyone, where the
# launcher looks; without a bot it leaves an existing file alone and else writes one of comments.
# Any other prefix is one user's own: a `.env` beside the installed backend, as in the build tree.
function(zentill_install_bot_env source prefix destdir)
  if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
    if(prefix STREQUAL "/usr")
      set(file "/etc/zentill/bot.env")
    else()
      set(file "${prefix}/etc/zentill/bot.env")
    endif()
    string(CONCAT header
           "# The shop's Telegram bot, which the zentill-launcher of every user of this PC hands to\n"
           "# the server it starts. Every user of the PC can read this file. After a change, stop\n"
           "# the server in the launcher and start it again.\n")
    if(source)
      zentill_read_bot_env("${source}" token username)
      set(text "${header}TELEGRAM_BOT_TOKEN=${token}\nTELEGRAM_BOT_USERNAME=${username}\n")
    elseif(EXISTS "${destdir}${file}")
      return()
    else()
      string(CONCAT text "${header}# Write the token and user name that @BotFather gave the bot:\n"
             "# TELEGRAM_BOT_TOKEN=123456789:AA...\n# TELEGRAM_BOT_USERNAME=my_shop_bot\n")
    endif()
    zentill_write_settings_file("${destdir}${file}" "${text}"
                                PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS "Installing: the bot settings as ${destdir}${file}")
  elseif(source)
    zentill_write_bot_env("${source}" "${destdir}${prefix}/lib/zentill-launcher/binaries")
    message(STATUS "Installing: the bot settings as ${destdir}${prefix}/lib/zentill-launcher/binaries/.env")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SOURCE AND DEFINED DEST)
  zentill_write_bot_env("${SOURCE}" "${DEST}")
endif()
