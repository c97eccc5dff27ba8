# SPDX-License-Identifier: GPL-3.0-or-later
# Read by cpack before it writes the .deb (CPACK_PROJECT_CONFIG_FILE). Every
# time in the package, of the archive's members and of the files in them,
# is SOURCE_DATE_EPOCH's; unless that is set already, it is the time of the
# source's last commit, or without git the date of the changelog's latest
# entry: never the clock's, so that one commit gives the same .deb whenever
# and wherever it is packaged.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  file(REAL_PATH "${CPACK_ONDREL_SOURCE_DIR}" source)
  set(time "")
  # Only the source's own repository counts, not one it was unpacked into.
  execute_process(COMMAND git -C "${source}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0)
    file(REAL_PATH "${top}" top)
  endif()
  if(status EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND git -C "${source}" log -1 --format=%ct
                    OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT time MATCHES "^[0-9]+$")
    # " -- NAME <ADDRESS>  DATE": the latest entry's comes first.
    file(STRINGS "${source}/packaging/changelog.in" trailers REGEX "^ -- ")
    list(GET trailers 0 trailer)
    string(REGEX REPLACE "^ -- .*  " "" date "${trailer}")
    execute_process(COMMAND date -u -d "${date}" +%s
                    OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT time MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No time for the package: neither a commit nor the changelog's "
                        "date (${date}) gave one; set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${time})
endif()
