# SPDX-License-Identifier: MIT
"""The decoding library's C interface (include/dravix/dravix.h) as ctypes
sees it: the shared library that the build put beside this file, its
structures and the prototypes of its functions."""

import ctypes
import os
import sys

OK = 0
ERROR_STREAM = 1
ERROR_ARGUMENT = 2
ERROR_NOT_OPEN = 3
ERROR_NOT_SEEKABLE = 4

VARIANTS = {"standard": 0, "levcorp": 1, "rus": 2}


class Info(ctypes.Structure):
    _fields_ = [
        ("channels", ctypes.c_int32),
        ("rate", ctypes.c_int32),
        ("sample_count", ctypes.c_uint32),
        ("levels", ctypes.c_int32),
        ("rows", ctypes.c_int32),
        ("sfad_prefix", ctypes.c_int32),
        ("seekable", ctypes.c_int32),
    ]


class Damage(ctypes.Structure):
    _fields_ = [
        ("damaged", ctypes.c_int32),
        ("block", ctypes.c_uint32),
        ("first_sample", ctypes.c_uint64),
        ("silent_samples", ctypes.c_uint64),
        ("cut", ctypes.c_int32),
    ]


READ_FN = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


def _library_names():
    if sys.platform == "win32":
        return ("dravix.dll", "libdravix.dll")
    if sys.platform == "darwin":
        return ("libdravix.dylib",)
    return ("libdravix.so",)


def _load():
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _library_names():
        path = os.path.join(here, name)
        if os.path.exists(path):
            return ctypes.CDLL(path)
    raise ImportError(
        f"the dravix package holds no decoding library ({' or '.join(_library_names())} in {here}); "
        "install the package with pip, which builds it")


lib = _load()

_handle = ctypes.c_void_p
_status = ctypes.c_int
_prototypes = {
    "dravix_version": (ctypes.c_char_p, []),
    "dravix_new": (_handle, []),
    "dravix_free": (None, [_handle]),
    "dravix_open_file": (_status, [_handle, ctypes.c_char_p, ctypes.c_int]),
    "dravix_open_memory": (_status, [_handle, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]),
    "dravix_open_reader": (_status, [_handle, READ_FN, ctypes.c_void_p, ctypes.c_int]),
    "dravix_close": (_status, [_handle]),
    "dravix_get_info": (_status, [_handle, ctypes.POINTER(Info)]),
    "dravix_position": (_status, [_handle, ctypes.POINTER(ctypes.c_uint64)]),
    "dravix_read": (_status, [_handle, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]),
    "dravix_seek": (_status, [_handle, ctypes.c_uint64]),
    "dravix_get_damage": (_status, [_handle, ctypes.POINTER(Damage)]),
    "dravix_message": (ctypes.c_char_p, [_handle]),
}
for _name, (_restype, _argtypes) in _prototypes.items():
    _function = getattr(lib, _name)
    _function.restype = _restype
    _function.argtypes = _argtypes

version = lib.dravix_version
new = lib.dravix_new
free = lib.dravix_free
open_file = lib.dravix_open_file
open_memory = lib.dravix_open_memory
open_reader = lib.dravix_open_reader
close = lib.dravix_close
get_info = lib.dravix_get_info
position = lib.dravix_position
read = lib.dravix_read
seek = lib.dravix_seek
get_damage = lib.dravix_get_damage
message = lib.dravix_message
