"""Builds the extension module with CMake for `pip install .` (see pyproject.toml).

Debian's pip and setuptools are enough, with no downloads:
    pip install --no-build-isolation .
QUARN_BUILD_DIR names a CMake build directory to build in (and reuse) instead of a
temporary one; QUARN_JOBS the parallel compile jobs (default 2).
"""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("QUARN_BUILD_DIR") or os.path.join(
            os.path.abspath(self.build_temp), "cmake")
        configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython3_EXECUTABLE={sys.executable}", "-DQUARN_BUILD_TESTS=OFF",
                     "-DQUARN_LINK_MODULE=OFF"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")) or \
                not os.environ.get("QUARN_BUILD_DIR"):
            subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "_quarn_engine",
                               "-j", os.environ.get("QUARN_JOBS", "2")])
        built = [f for f in os.listdir(os.path.join(build_dir, "src"))
                 if f.startswith("_quarn_engine") and f.endswith(".so")]
        if len(built) != 1:
            raise RuntimeError(f"expected one built module in {build_dir}/src, found {built}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(build_dir, "src", built[0]), target)


setup(ext_modules=[Extension("quarn._quarn_engine", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
