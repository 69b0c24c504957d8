// The extension huffcrypt._huffcrypt; the package huffcrypt (huffcrypt/__init__.py) re-exports it.

#include <pybind11/pybind11.h>

#include "Bindings.h"
#include "Errors.h"
#include "KeyObject.h"
#include "huffcrypt/huffcrypt.hpp"

PYBIND11_MODULE(_huffcrypt, module) {
    namespace python = huffcrypt::python;
    module.doc() = "huffcrypt's library and file runs for Python: see the package huffcrypt.";
    module.attr("__version__") = huffcrypt::versionString();
    module.attr("MAX_THREADS") = huffcrypt::kMaxThreads;
    python::bindErrors(module);
    // Key is registered before the classes that take one: pybind11 writes a signature when a
    // function is bound, and would show the C++ type name for a class it does not know yet.
    python::bindKey(module);
    python::bindCodec(module);
    python::bindStreams(module);
    python::bindFiles(module);
}
