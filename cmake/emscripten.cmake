# SPDX-License-Identifier: MIT
# The Emscripten toolchain of the web preset: Debian's emscripten package
# (/usr/share/emscripten), or the one $EMSCRIPTEN names (an emsdk's
# upstream/emscripten folder). Its JavaScript optimizer needs acorn, which
# Debian's node-acorn provides in /usr/share/nodejs (the preset puts that on
# NODE_PATH).
set(_dravix_emscripten_roots "$ENV{EMSCRIPTEN}" /usr/share/emscripten /usr/lib/emscripten)
foreach(_root IN LISTS _dravix_emscripten_roots)
  if(_root AND EXISTS "${_root}/cmake/Modules/Platform/Emscripten.cmake")
    include("${_root}/cmake/Modules/Platform/Emscripten.cmake")
    return()
  endif()
endforeach()
message(FATAL_ERROR "Emscripten not found (Debian: apt-get install emscripten node-acorn; "
                    "or set EMSCRIPTEN to the folder that holds emcc)")
