#pragma once

// The module's exceptions: huffcrypt.Error, and a subclass of it for each kind of failure the
// library names by its Status; and the translation of what the library and the command line's
// runs throw into them (a failure of the system into OSError).

#include <pybind11/pybind11.h>

namespace huffcrypt::python {

// Adds Error and its subclasses to the module and installs the translation.
void bindErrors(pybind11::module_& module);

}  // namespace huffcrypt::python
