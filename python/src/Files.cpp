// The command line's runs on files (app/Encoding.h, app/Decoding.h), with their guarantees: the
// output is written to a temporary file and put in place only when every check passed, a pair's
// two files are committed together, and nothing is left behind on a failure. The runs read the
// key file as the command line does, from a copy of the process's environment in which key_path,
// when given, is HUFFCRYPT_KEY_FILE; they draw no progress line.

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <system_error>

#include "Arguments.h"
#include "Bindings.h"
#include "Decoding.h"
#include "Encoding.h"

namespace huffcrypt::python {

namespace {

// Needs the GIL, for the copy and for reading key_path. With None the copy keeps the process's own
// value of the variable, if it has one; a path given replaces it in the copy alone, so concurrent
// calls can use different key files.
Environment runEnvironment(const py::handle& keyPath) {
    Environment environment = Environment::ofProcess();
    if (!keyPath.is_none()) environment.set("HUFFCRYPT_KEY_FILE", pathArgument(keyPath, "key_path"));
    return environment;
}

// force=False: outputs that exist already are kept, and the call fails, as the command line's
// --out-dir keeps them without -f.
void keepExisting(bool force, std::initializer_list<const std::string*> paths) {
    if (force) return;
    for (const std::string* path : paths) {
        struct stat status {};
        // lstat does not follow links, so a symbolic link counts as existing even when its target
        // is missing. When lstat fails for whatever reason, the path is passed over and the run
        // itself meets the problem. EEXIST reaches Python as FileExistsError through the
        // translator in Errors.cpp.
        if (*path != "-" && lstat(path->c_str(), &status) == 0) throw std::system_error(EEXIST, std::generic_category(), *path);
    }
}

// The settings the three functions share. Needs the GIL's holder to call it before the run, as a
// thread count out of range raises ValueError here, before any file is touched. The counts path
// and settingsIv are left for encode_file to fill in.
EncodeOptions runOptions(long threads, bool sync, bool unauthenticated) {
    EncodeOptions options;
    options.progress = false;
    options.durable = sync;
    options.threads = threadsArgument(threads);
    options.unauthenticated = unauthenticated;
    return options;
}

// Appended to each function's own text. The joined string is a temporary that lives until
// module.def returns, which is enough because pybind11 copies the docstring when it registers the
// function.
constexpr const char* kPaths = R"(Paths are str, bytes or os.PathLike; "-" is standard input or output, as for the command
line. key_path: the key file (None: the one the command line would use, from HUFFCRYPT_KEY_FILE,
XDG_CONFIG_HOME or HOME). threads: 1 to 64, 0 for one per core. force=False: outputs that exist
already are kept and the call raises FileExistsError (the command line's --out-dir without -f);
by default they are replaced, as by the command line's two-operand form. sync=True: the new files
are on the disk (fsync) before the call returns.)";

}  // namespace

void bindFiles(py::module_& module) {
    // pybind11 matches the py::arg list to the lambda's parameters by position, so the two must be
    // kept in the same order. Swapping force and sync in one of them would still compile, and
    // would exchange their meaning for callers.
    module.def(
        "encode_file",
        [](const py::handle& input, const py::handle& output, const py::handle& counts, const py::handle& keyPath,
           long threads, bool force, bool sync, bool settingsIv) {
            // Each path becomes a std::string while the GIL is held, so the run needs no Python
            // object later.
            std::string inputPath = pathArgument(input, "input");
            std::string outputPath = pathArgument(output, "output");
            // unauthenticated is fixed at false, as it concerns only the reading of a version 1
            // pair.
            EncodeOptions options = runOptions(threads, sync, false);
            options.countsPath = pathArgument(counts, "counts");
            options.settingsIv = settingsIv;
            Environment environment = runEnvironment(keyPath);
            // Both outputs are looked at before the run starts: if only the counts file exists,
            // the call fails and the encoding is not written either.
            keepExisting(force, {&outputPath, &options.countsPath});
            // environment stays in this frame for the whole run because the lookup is valid only
            // while it lives. The run reads that copy, so other threads may change os.environ once
            // the GIL is released.
            withoutGil([&] { encodeFile(inputPath, outputPath, environment.lookup(), options); });
        },
        py::arg("input"), py::arg("output"), py::arg("counts"), py::arg("key_path") = py::none(), py::arg("threads") = 1,
        py::kw_only(), py::arg("force") = true, py::arg("sync") = false, py::arg("settings_iv") = false,
        (std::string(R"(Encodes the file input into the pair output and counts, as `huffcrypt --counts COUNTS INPUT
OUTPUT` does: input read twice (it must not change in between: InputChanged), both files written
to temporary files and committed together, an existing pair replaced only when all went well.
settings_iv=True: the data under the settings' IV, as --settings-iv.

Raises OSError for what the system refuses and huffcrypt.Error, with the command line's message,
for the rest (a key file that cannot be used, an output that would be the key file, ...).
)") + kPaths)
            .c_str());

    module.def(
        "decode_file",
        [](const py::handle& input, const py::handle& output, const py::handle& counts, const py::handle& keyPath,
           long threads, bool force, bool sync, bool unauthenticated) {
            std::string inputPath = pathArgument(input, "input");
            std::string outputPath = pathArgument(output, "output");
            // Here the counts file is an input, so it goes to decodeFile as an argument of its own
            // and not through options.countsPath.
            std::string countsPath = pathArgument(counts, "counts");
            EncodeOptions options = runOptions(threads, sync, unauthenticated);
            Environment environment = runEnvironment(keyPath);
            // Only the output is tested; the counts file has to exist already.
            keepExisting(force, {&outputPath});
            withoutGil([&] { decodeFile(inputPath, outputPath, countsPath, environment.lookup(), options); });
        },
        py::arg("input"), py::arg("output"), py::arg("counts"), py::arg("key_path") = py::none(), py::arg("threads") = 1,
        py::kw_only(), py::arg("force") = true, py::arg("sync") = false, py::arg("unauthenticated") = false,
        (std::string(R"(Decodes the pair input and counts into the file output, as `huffcrypt -d --counts COUNTS INPUT
OUTPUT` does: the counts file's form (MalformedCountsFile), the key check (WrongKey), the tag over
both files (Tampered), then the length (WrongLength) and the codes and counts (Corrupt), each
before the next; output is put in place only when every check passed, and an existing one is
otherwise left as it was. A version 1 counts file only with unauthenticated=True
(else Unauthenticated), under the settings' IV.
)") + kPaths)
            .c_str());

    module.def(
        "check_file",
        [](const py::handle& input, const py::handle& counts, const py::handle& keyPath, long threads,
           bool unauthenticated) {
            std::string inputPath = pathArgument(input, "input");
            std::string countsPath = pathArgument(counts, "counts");
            // Nothing is written, so there is nothing to sync, and for the same reason the
            // function has no force argument and no call to keepExisting.
            EncodeOptions options = runOptions(threads, false, unauthenticated);
            Environment environment = runEnvironment(keyPath);
            // An empty OUTPUT: the run checks the pair and writes nothing.
            withoutGil([&] { decodeFile(inputPath, "", countsPath, environment.lookup(), options); });
        },
        py::arg("input"), py::arg("counts"), py::arg("key_path") = py::none(), py::arg("threads") = 1, py::kw_only(),
        py::arg("unauthenticated") = false,
        (std::string(R"(Checks the pair input and counts as decode_file does, every check, and writes nothing: the
command line's -t. Returns None when the pair holds; raises as decode_file.
)") + kPaths)
            .c_str());
}

}  // namespace huffcrypt::python
