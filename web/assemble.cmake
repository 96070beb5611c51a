# SPDX-License-Identifier: MIT
# Puts the npm package and the static page together (cmake -P):
#   OUT/package/  package.json (version VERSION), dravix.js, dravix.d.ts,
#                 the module (dravix-core.js, dravix-core.wasm), README.md,
#                 LICENSE
#   OUT/site/     the page's files, the package under lib/, fflate's
#                 browser module under vendor/, and the service worker
#                 with the list of the site's files and a version drawn
#                 from their contents
# SOURCE is web/, ROOT the project, CORE the folder the module was linked in.
foreach(var SOURCE ROOT CORE OUT VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "assemble.cmake: ${var} is not set")
  endif()
endforeach()

set(package ${OUT}/package)
set(site ${OUT}/site)
file(REMOVE_RECURSE ${package} ${site})
file(MAKE_DIRECTORY ${package} ${site}/lib ${site}/vendor)

configure_file(${SOURCE}/package/package.json ${package}/package.json @ONLY)
file(COPY ${SOURCE}/package/dravix.js ${SOURCE}/package/dravix.d.ts ${SOURCE}/package/README.md
          ${CORE}/dravix-core.js ${CORE}/dravix-core.wasm ${ROOT}/LICENSE
     DESTINATION ${package})

set(fflate ${SOURCE}/node_modules/fflate/esm/browser.js)
if(NOT EXISTS ${fflate})
  message(FATAL_ERROR "assemble.cmake: ${fflate} is missing (run npm ci in web/)")
endif()
file(COPY ${fflate} DESTINATION ${site}/vendor)
file(RENAME ${site}/vendor/browser.js ${site}/vendor/fflate.js)
file(COPY ${package}/dravix.js ${package}/dravix-core.js ${package}/dravix-core.wasm DESTINATION ${site}/lib)
file(GLOB page_files RELATIVE ${SOURCE}/site ${SOURCE}/site/*)
list(REMOVE_ITEM page_files sw.js)
foreach(name IN LISTS page_files)
  file(COPY ${SOURCE}/site/${name} DESTINATION ${site})
endforeach()

# The service worker keeps every file of the site; its cache's name changes
# with their contents, so that a new build replaces the old files.
file(GLOB_RECURSE site_files RELATIVE ${site} ${site}/*)
list(SORT site_files)
set(digest_input "")
set(file_list "")
foreach(name IN LISTS site_files)
  file(SHA256 ${site}/${name} hash)
  string(APPEND digest_input "${name} ${hash}\n")
  string(APPEND file_list "  './${name}',\n")
endforeach()
string(SHA256 digest "${digest_input}")
string(SUBSTRING "${digest}" 0 16 SITE_VERSION)
set(SITE_FILES "  './',\n${file_list}")
configure_file(${SOURCE}/site/sw.js ${site}/sw.js @ONLY)
