#pragma once

#include <string>

namespace huffcrypt {

// ".huffcrypt-KIND-" and six random letters or digits, then "-" and the name of the file it is
// for, as far as it fits: KIND says what it holds ("part": a file being written; "new": the
// complete new version of that file; "old": the version it replaces, kept until the pair is in
// place), so that what a crash leaves can be told apart.
std::string temporaryName(const char* kind, const std::string& forName);

// A temporary file's name in its directory while it has one, known also to a handler of a
// terminating signal, which removes it. The handler knows the names of 130 files at once (two for
// each of the 64 runs a --out-dir run may have in flight, and a spare pair); a name past those is
// remembered here alone.
class TemporaryName {
public:
    TemporaryName() = default;
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    // The file's name in the directory (an O_PATH descriptor) is now `name`, in place of the one
    // before. @pre terminating signals blocked, so that a handler never sees half a name.
    void remember(int directory, const std::string& name);

    // The file has no temporary name any more (it has its own, or none).
    void forget() noexcept;

    // The name now; empty when there is none.
    const std::string& name() const { return name_; }
    bool empty() const { return name_.empty(); }

    // Removes every temporary name known now. Only async-signal-safe calls: for a handler of a
    // terminating signal.
    static void removeAllFromSignalHandler() noexcept;

private:
    std::string name_;
    int slot_ = -1;  // where the signal handler finds the name
};

}  // namespace huffcrypt
