# SPDX-License-Identifier: MIT
"""Builds the package's decoding library: the Dravix project two folders up
is configured with CMake (a shared library; no programs, tests, benchmarks
or encoder), its library target is built, and the library is copied into
the package. The package's version is the project's, read from the
project() line of its CMakeLists.txt.

Environment: CMAKE (the cmake program, default "cmake"), CMAKE_GENERATOR
(default Ninja where ninja is installed), CMAKE_BUILD_PARALLEL_LEVEL."""

import os
import re
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # building without wheels (a plain setup.py install)
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))


def project_version():
    path = os.path.join(PROJECT, "CMakeLists.txt")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        sys.exit(f"dravix: the Dravix project is not at {PROJECT} (no CMakeLists.txt): build the package from "
                 "bindings/python of a Dravix source tree")
    match = re.search(r"project\(\s*Dravix\s+VERSION\s+([0-9][0-9.]*)", text)
    if not match:
        sys.exit(f"dravix: no project(Dravix VERSION ...) line in {path}")
    return match.group(1)


def library_file_names():
    if sys.platform == "win32":
        return ["dravix.dll", "libdravix.dll"]
    if sys.platform == "darwin":
        return ["libdravix.dylib"]
    return ["libdravix.so"]


class build_with_library(build_py):
    """build_py, then the library built with CMake into the package."""

    def run(self):
        super().run()
        cmake = os.environ.get("CMAKE", "cmake")
        if shutil.which(cmake) is None:
            sys.exit("dravix: building the package needs CMake 3.25 or later (Debian: apt-get install cmake)")
        build_temp = self.get_finalized_command("build").build_temp
        build_dir = os.path.join(os.path.abspath(build_temp), "dravix-library")
        configure = [cmake, "-S", PROJECT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_SHARED_LIBS=ON", "-DBUILD_TESTING=OFF", "-DDRAVIX_BENCH=OFF", "-DDRAVIX_ENCODER=OFF"]
        if "CMAKE_GENERATOR" not in os.environ and shutil.which("ninja") and not os.path.exists(
                os.path.join(build_dir, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run([cmake, "--build", build_dir, "--config", "Release", "--target", "dravix_lib"], check=True)
        target = os.path.join(self.build_lib, "dravix")
        for root, _, files in os.walk(build_dir):
            for name in library_file_names():
                if name in files:
                    # The file itself, not the versioned names' links.
                    shutil.copyfile(os.path.realpath(os.path.join(root, name)), os.path.join(target, name))
                    return
        sys.exit(f"dravix: the build in {build_dir} made no {' or '.join(library_file_names())}")


commands = {"build_py": build_with_library}
if bdist_wheel is not None:

    class bdist_wheel_any_python(bdist_wheel):
        """The library is reached through ctypes, not the Python C API: one
        wheel serves every CPython 3 of its platform."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = bdist_wheel_any_python

setup(version=project_version(), cmdclass=commands)
