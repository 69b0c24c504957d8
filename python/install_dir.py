"""Prints where the package goes under an install prefix, relative to it (python/CMakeLists.txt).

Debian's interpreter reads /usr/lib/python3/dist-packages (the packages' own) and
/usr/local/lib/python3.X/dist-packages (what is installed by hand); any other interpreter, or
any other prefix, its site-packages under the prefix.
"""

import os
import sys
import sysconfig

prefix = os.path.normpath(sys.argv[1])
schemes = sysconfig.get_scheme_names()
if prefix == "/usr" and "deb_system" in schemes:
    scheme, base = "deb_system", prefix
elif prefix == "/usr/local" and "posix_local" in schemes:
    # Debian's posix_local scheme adds the "local" to a base of /usr itself.
    scheme, base = "posix_local", "/usr"
else:
    scheme, base = "posix_prefix", prefix
path = sysconfig.get_path("platlib", scheme, vars={"base": base, "platbase": base})
print(os.path.relpath(path, prefix))
