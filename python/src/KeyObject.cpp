/*
 * Builds the Python Key from one of three sources and keeps its words from lasting longer than
 * they must. The two file routes meet in loadKey, which differs only in the Environment it is
 * given; the route from words checks each Python int itself. All three end in the Key constructor
 * with the settings, a flag for the IV and an origin text, which the repr and requireIv show in
 * place of the words.
 */
#include "KeyObject.h"

#include <memory>

#include "Arguments.h"
#include "KeyFile.h"
#include "huffcrypt/huffcrypt.hpp"

namespace huffcrypt::python {

namespace {

template <std::size_t kWords>
std::array<std::uint32_t, kWords> wordsArgument(const py::handle& words, const char* name) {
    std::string form = std::string(name) + ": " + std::to_string(kWords) + " ints, each 0 to 0xffffffff";
    // Both types pass as sequences, and the items of a bytes object are ints: b"abcdefgh" would
    // otherwise be taken as a key of 8 words.
    if (!PySequence_Check(words.ptr()) || PyUnicode_Check(words.ptr()) || PyBytes_Check(words.ptr())) {
        throw py::type_error(form);
    }
    py::sequence values = py::reinterpret_borrow<py::sequence>(words);
    if (values.size() != kWords) throw py::value_error(form);
    std::array<std::uint32_t, kWords> result{};
    for (std::size_t word = 0; word < kWords; ++word) {
        py::object item = values[word];
        // Without this check a float would fail in the conversion below and come out as a
        // ValueError instead of a TypeError.
        if (!PyLong_Check(item.ptr())) throw py::type_error(form);
        unsigned long value = PyLong_AsUnsignedLong(item.ptr());
        // A negative int sets OverflowError; 0x100000000 does not where unsigned long has 64 bits,
        // so the comparison catches it. The pending Python error is cleared because the exception
        // thrown next replaces it.
        if (PyErr_Occurred() || value > 0xffffffffUL) {
            PyErr_Clear();
            throw py::value_error(form);
        }
        result[word] = static_cast<std::uint32_t>(value);
    }
    return result;
}

// The key file the environment names, read and checked as the command line reads it.
std::unique_ptr<Key> loadKey(const Environment& environment) {
    bool hasIv = false;
    KeyFileInUse inUse;
    // Wiped on leaving the function, also when the loading below throws.
    SettingsCopy settings(CipherSettings{});
    {
        // The inner block ends the release before the Key is made, and an exception from the
        // loading takes the GIL back on its way out.
        py::gil_scoped_release released;
        settings.value = loadCipherSettings(environment.lookup(), &inUse, &hasIv);
    }
    return std::make_unique<Key>(settings.value, hasIv, "key file " + inUse.path);
}

}  // namespace

Key::Key(const CipherSettings& settings, bool hasIv, std::string origin)
    : settings_(settings), hasIv_(hasIv), origin_(std::move(origin)) {}

// A Key cannot be copied, so this wipes the one copy it owns; whoever copied settings() wipes
// their own.
Key::~Key() { secureZero(&settings_, sizeof settings_); }

void Key::requireIv(const char* what) const {
    // The flag alone tells that there is no IV: settings_.iv has no value that means absent.
    if (!hasIv_) {
        throw py::value_error(std::string(what) + " needs the settings' IV, and the key (" + origin_ +
                              ") has none: give the key file an iv line, or make the Key with iv=");
    }
}

SettingsCopy::~SettingsCopy() { secureZero(&value, sizeof value); }

void bindKey(py::module_& module) {
    py::class_<Key>(module, "Key", R"(The key (and the settings' IV, where there is one) that calls run under.

Make one with Key.from_file(path), Key.from_environment() or Key(words, iv=None). It is
immutable, its repr shows where it came from and none of its words, and it cannot be pickled:
to run on other machines, send the key file's path and load it there.)")
        .def(py::init([](const py::handle& key, const py::object& iv) {
                 CipherSettings settings;
                 settings.key = wordsArgument<8>(key, "key");
                 // Only None means no IV: (0, 0) is an IV like another, and an empty list is
                 // refused for its length.
                 bool hasIv = !iv.is_none();
                 if (hasIv) settings.iv = wordsArgument<2>(iv, "iv");
                 auto made = std::make_unique<Key>(settings, hasIv, "words");
                 secureZero(&settings, sizeof settings);
                 return made;
             }),
             py::arg("key"), py::arg("iv") = py::none(),
             R"(A key from its 8 words (key[0] first, as a key file's key line) and, optionally, the
settings' IV as 2 words (iv[0], holding IV bits 0-31, first).)")
        .def_static(
            "from_file",
            [](const py::handle& path) {
                // Only the path is set here, so the process's own variables play no part in the
                // load.
                Environment environment;
                environment.set("HUFFCRYPT_KEY_FILE", pathArgument(path, "path"));
                return loadKey(environment);
            },
            py::arg("path"),
            R"(The key file at path, with its iv line if it has one, checked as the command line checks
it: a regular file, owned by this user or root, with no permission bits for group or others, of
one key line and at most one iv line. HUFFCRYPT_IV is not read.

Raises huffcrypt.Error (a malformed or too open file) or OSError (one that cannot be read).)")
        .def_static(
            "from_environment", [] { return loadKey(Environment::ofProcess()); },
            R"(The key file the command line would use: $HUFFCRYPT_KEY_FILE, else
$XDG_CONFIG_HOME/huffcrypt/key, else $HOME/.config/huffcrypt/key; HUFFCRYPT_IV, if set, is its IV.)")
        .def_property_readonly("has_iv", &Key::hasIv, "Whether the settings name an IV.")
        .def("__repr__",
             [](const Key& key) {
                 return "<huffcrypt.Key from " + key.origin() + (key.hasIv() ? ", with an IV>" : ", without an IV>");
             })
        .def("__reduce_ex__", [](const Key&, const py::handle&) -> py::object {
            // The copy module falls back on the same method, so copy.copy and copy.deepcopy of a
            // Key raise this too.
            throw py::type_error("a huffcrypt.Key is not pickled: send the key file's path and load it with "
                                 "Key.from_file where it is used");
        });
}

}  // namespace huffcrypt::python
