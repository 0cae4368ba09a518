# When the source was made, the one date everything a build stamps takes instead of the clock:
# the $VER date, the manual page's and the changelog's dates, the Debian package's entries and
# the AROS release archive's, so that two builds of one commit give the same bytes wherever and
# whenever they run. The date is, in this order:
#   - SOURCE_DATE_EPOCH from the environment, the variable every reproducible build honours
#     (a distribution's packager sets it to the package's changelog date);
#   - else the last commit's date, from git (a checkout, a worktree, a clone);
#   - else, outside a git checkout (an unpacked copy of the source with no history), the fixed
#     1980-01-01 00:00:00 UTC: nothing there says when the source was made, and it is the
#     earliest time an MS-DOS stamp holds (lha's older headers, zip).
# It is put in this configure run's environment as SOURCE_DATE_EPOCH, which string(TIMESTAMP)
# reads, and kept in TIKORA_SOURCE_DATE_EPOCH for the build's own commands and for cpack.
set(TIKORA_SOURCE_DATE_FALLBACK 315532800)
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(TIKORA_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(TIKORA_SOURCE_DATE_FROM "SOURCE_DATE_EPOCH")
else()
  find_package(Git QUIET)
  set(commit_time "")
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    # A new commit or a checkout of another moves HEAD's log: configure again for its date.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --absolute-git-dir
                    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND EXISTS "${git_dir}/logs/HEAD")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/logs/HEAD")
    endif()
  endif()
  if(commit_time MATCHES "^[0-9]+$")
    set(TIKORA_SOURCE_DATE_EPOCH "${commit_time}")
    set(TIKORA_SOURCE_DATE_FROM "the last commit")
  else()
    set(TIKORA_SOURCE_DATE_EPOCH ${TIKORA_SOURCE_DATE_FALLBACK})
    set(TIKORA_SOURCE_DATE_FROM "no git history: the fixed date")
  endif()
endif()
set(ENV{SOURCE_DATE_EPOCH} ${TIKORA_SOURCE_DATE_EPOCH})
string(TIMESTAMP source_date "%Y-%m-%d %H:%M:%S UTC" UTC)
message(STATUS "Source date: ${source_date} (${TIKORA_SOURCE_DATE_FROM})")
