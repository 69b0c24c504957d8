#pragma once

// What the process sets up before a run, so that no run leaves anything behind: the standard
// descriptors, and the signals that would end it half done.

namespace huffcrypt {

// Keeps the key, the IV and the plaintext out of core files: the process is made non-dumpable
// (no core file, and no other process of the same user may read its memory through ptrace or
// /proc) and its core size limit 0, whatever the caller's ulimit -c.
void forbidCoreDumps();

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no file the tool opens
// later takes the place of a standard stream. @return false if that failed.
bool openStandardDescriptors();

// Makes every terminating signal remove the temporary output file's name (if it has one) and
// erase the progress line before the process ends by the signal, and turns SIGXFSZ into a write
// error. Signals that are ignored, or already handled (by a sanitizer's runtime), are left so.
void installSignalHandlers();

}  // namespace huffcrypt
