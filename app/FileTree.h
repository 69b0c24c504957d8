#pragma once

// The files a run over many files works on (huffcrypt --out-dir DIR FILE|DIR...), all found
// before the first is worked on, so that nothing the run writes is ever among them.
//
// Each operand is looked at as it is (lstat), never by how its path is spelled:
// - a regular file is taken, under its last name;
// - a directory, with recursive, is walked: its regular files are taken under the directory's
//   own last name followed by their path inside it ("docs/sub/a"); an operand whose last name
//   is "." or ".." (or "/") has no name of its own, and its files are taken under their path
//   inside it alone. Without recursive it is refused;
// - a symbolic link is refused, unless followLinks (-f), which follows it to a regular file
//   (taken under the link's own name); a link to a directory is never followed;
// - anything else (a FIFO, a device, a socket) is refused.
// Inside a tree, symbolic links are never followed and special files never read: both are
// passed over with a note, as is the directory `skip` (the run's DIR), met by its device and
// inode. Names are sorted byte by byte in each directory, so the order is the same every run.
//
// With decoding, only files named NAME.hc are taken, under NAME; NAME.hc.counts files, the
// other half of each pair, are passed over without a word, other files with a note (a FILE
// operand not named so is refused).

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace huffcrypt {

struct FoundFile {
    std::string path;        // how messages name it: the operand, or the operand and the path inside
    std::string outputName;  // its path under DIR, before any suffix is added
    struct stat status {};   // what was found there
};

struct TreeSearch {
    bool recursive = false;    // -r: directory operands are walked
    bool followLinks = false;  // -f: a symbolic link operand is followed to a regular file
    bool decoding = false;     // -d: NAME.hc files, taken as NAME
    const struct stat* skip = nullptr;  // a directory never walked into (the run's DIR)
};

// Told of an operand or an entry that is not taken: `failure` when the run fails for it (an
// operand, or a directory of a tree that could not be read), else a note.
using TreeReport = std::function<void(const std::string& path, const std::string& reason, bool failure)>;

// The files the operands name, in the order of the operands and, inside each tree, of the
// sorted names.
std::vector<FoundFile> findFiles(const std::vector<std::string>& operands, const TreeSearch& search, const TreeReport& report);

// The path without its trailing slashes ("/" stays "/").
std::string withoutTrailingSlashes(const std::string& path);

}  // namespace huffcrypt
