# SPDX-License-Identifier: MIT
"""The library's interface as the shared library and the DLL export it: the
C functions, the members of the public classes, the free functions of the
namespace and the public exception's type information. The decoder's
implementation (Decoder::Impl and what it holds) and everything else are
not. Used by the install, package and Windows zip tests on demangled names."""
import re

_INTERFACE = re.compile(
    r"^(dravix_\w+"
    r"|dravix::(Decoder|Error)::[^:(]+\(.*"
    r"|dravix::[a-z_]+\(.*"
    r"|(typeinfo|typeinfo name|vtable) for dravix::Error)$")


def outside(demangled):
    """The names among demangled that are not the interface."""
    return [name for name in demangled if not _INTERFACE.match(name) or "Impl::" in name]
