/*
 * Creates the module's exception types and turns C++ exceptions into them. bindErrors() makes the
 * base type, then one subclass for each row of the table, and installs a translator that picks a
 * type by the failure's Status, or builds an OSError for a system error. The types are kept in
 * file-level pointers, which the translator reads, so they must be set before it can run.
 */
#include "Errors.h"

#include <array>
#include <new>
#include <stdexcept>
#include <system_error>

#include "RunError.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt::python {

namespace py = pybind11;

namespace {

struct Kind {
    Status status;
    const char* name;
    const char* doc;
};

// A new kind needs a new row and a larger array size; kindErrors and the loops take their length
// from this table.
constexpr std::array<Kind, 7> kKinds = {{
    {Status::kMalformedCountsFile, "MalformedCountsFile",
     "A counts file that is not one, or not of a version this module reads."},
    {Status::kWrongKey, "WrongKey",
     "The counts file's key check fails under the key given: the pair was made under another key "
     "(or its salt or key-check line changed)."},
    {Status::kTampered, "Tampered",
     "The pair's tag fails: the encoding or its counts file changed, the encoding was cut short or "
     "extended, or the two are not one pair."},
    {Status::kWrongLength, "WrongLength",
     "An encoding of another length than its counts give (a version 1 pair; for version 2 the tag "
     "fails first)."},
    {Status::kCorrupt, "Corrupt",
     "Codes or counts that do not match: another key, IV or counts file (a version 1 pair; for "
     "version 2 the tag fails first)."},
    {Status::kInputChanged, "InputChanged",
     "The bytes of the encoding's second pass are not those its first pass counted."},
    {Status::kUnauthenticated, "Unauthenticated",
     "A version 1 counts file, which has no tag, where unauthenticated=True was not given."},
}};

// Owned by the module for the life of the interpreter.
PyObject* baseError = nullptr;
// Runs parallel to kKinds: the type at index 2 belongs to the row at index 2, Tampered.
std::array<PyObject*, kKinds.size()> kindErrors{};

// A status without a row in the table gets the base Error, so callers that catch Error still see
// it.
PyObject* errorFor(Status status) {
    for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
        if (kKinds[kind].status == status) return kindErrors[kind];
    }
    return baseError;
}

// OSError(errno, message) becomes the subclass of errno (FileNotFoundError, PermissionError, ...).
void raiseOSError(int error, const char* message) {
    // Calling OSError with an errno and a message lets Python choose the class: ENOENT gives a
    // FileNotFoundError instance. That is why the error is then set with the instance's own type,
    // not with PyExc_OSError.
    PyObject* instance = PyObject_CallFunction(PyExc_OSError, "is", error, message);
    // The failed call has already set a Python error, and that one is raised instead.
    if (instance == nullptr) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
    // PyErr_SetObject takes its own reference, so the one from the call is dropped here.
    Py_DECREF(instance);
}

// The module gets its own reference through add_object; the one made here is returned and kept in
// the file-level pointers, so the types outlive a deletion of the module's attribute.
PyObject* newError(py::module_& module, const char* name, const char* doc, PyObject* base) {
    std::string qualified = std::string("huffcrypt.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
    if (type == nullptr) throw py::error_already_set();
    module.add_object(name, py::handle(type));
    return type;
}

}  // namespace

void bindErrors(py::module_& module) {
    baseError = newError(module, "Error",
                         "What the module raises for a failure of its own: a pair that fails a check, a key file or "
                         "settings that cannot be used, a run that cannot be done. Its subclasses name the kinds a "
                         "caller may act on; the message is the command line's (\"PATH: reason\" for the file "
                         "functions) and never holds key material. The system's refusals (a missing file, a full "
                         "disk) are OSError.",
                         PyExc_Exception);
    // Runs after the base type exists, since each subclass is created from baseError.
    for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
        kindErrors[kind] = newError(module, kKinds[kind].name, kKinds[kind].doc, baseError);
    }

    // The order of the handlers matters: pybind11's builtin_exception and std::system_error both
    // derive from std::runtime_error, so the general handler must stay last or it would turn a
    // ValueError or an OSError into the base Error. What no handler matches, such as
    // std::bad_alloc, leaves the lambda and goes to pybind11's other translators.
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const py::builtin_exception&) {
            throw;  // pybind11's own (ValueError, TypeError, ...)
        } catch (const RunError& runFailure) {
            PyErr_SetString(errorFor(runFailure.status()), runFailure.what());
        } catch (const Error& libraryFailure) {
            PyErr_SetString(errorFor(libraryFailure.status()), libraryFailure.what());
        } catch (const std::system_error& systemFailure) {
            raiseOSError(systemFailure.code().value(), systemFailure.what());
        } catch (const std::runtime_error& runFailure) {
            PyErr_SetString(baseError, runFailure.what());
        }
    });
}

}  // namespace huffcrypt::python
