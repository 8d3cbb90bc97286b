# The team's shared material (real-world cue sheets, the audio corpus) lies
# beside the checkout as ../shared. A worktree finds it beside its main
# checkout; a clean clone elsewhere on the machine (CI), beside its origin
# when that is a local folder. APE_SHARED_DIR in the environment at configure
# wins; an empty cache value is searched for again at every configure.

# Sets out to the shared folder beside checkout (or beside the main checkout
# of a worktree), or to "".
function(ape_shared_beside checkout out)
  set(found "")
  set(beside "${checkout}")
  execute_process(
    COMMAND git -C "${checkout}" rev-parse --path-format=absolute --git-common-dir
    OUTPUT_VARIABLE common OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND common MATCHES "/\\.git$")
    get_filename_component(main "${common}" DIRECTORY)
    list(APPEND beside "${main}")
  endif()
  foreach(dir IN LISTS beside)
    if(IS_DIRECTORY "${dir}/../shared")
      get_filename_component(found "${dir}/../shared" REALPATH)
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Sets the cache's APE_SHARED_DIR, and APE_SHARED_DIR_HOW to how it was
# found when that is not plain.
function(ape_find_shared_dir)
  set(how "")
  set(doc "The team's shared material (cue-real/, corpus/); empty: searched for beside the checkout")
  set(APE_SHARED_DIR "" CACHE PATH "${doc}")
  if(NOT "$ENV{APE_SHARED_DIR}" STREQUAL "")
    set(APE_SHARED_DIR "$ENV{APE_SHARED_DIR}" CACHE PATH "${doc}" FORCE)
    set(how " (from the environment)")
  elseif(APE_SHARED_DIR STREQUAL "")
    ape_shared_beside("${PROJECT_SOURCE_DIR}" found)
    if(found STREQUAL "")
      execute_process(
        COMMAND git -C "${PROJECT_SOURCE_DIR}" config --get remote.origin.url
        OUTPUT_VARIABLE origin OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
      # Only a local origin (a folder, or a file:// URL) has a folder beside it.
      if(NOT failed AND NOT origin STREQUAL "")
        string(REGEX REPLACE "^file://" "" origin "${origin}")
        if(NOT IS_ABSOLUTE "${origin}")
          set(origin "${PROJECT_SOURCE_DIR}/${origin}")
        endif()
        if(IS_DIRECTORY "${origin}")
          ape_shared_beside("${origin}" found)
          if(NOT found STREQUAL "")
            set(how " (beside the origin ${origin})")
          endif()
        endif()
      endif()
    endif()
    if(NOT found STREQUAL "")
      set(APE_SHARED_DIR "${found}" CACHE PATH "${doc}" FORCE)
    endif()
  endif()
  set(APE_SHARED_DIR_HOW "${how}" PARENT_SCOPE)
endfunction()
ape_find_shared_dir()
