# SPDX-License-Identifier: MIT
# cmake -DDIR=<path> -P reset_dir.cmake: an empty directory at DIR.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
