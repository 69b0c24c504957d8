#pragma once

// A run over many files: huffcrypt --out-dir DIR [-r] [-f] [-v] [-d] [OPTIONS] FILE|DIR...
//
// Each file found (FileTree.h) is one run of its own, exactly as the two-operand form would make
// it: encoding NAME writes DIR/NAME.hc with its counts file DIR/NAME.hc.counts (version 2, a
// fresh IV each), committed together by encodeFile; decoding NAME.hc (with NAME.hc.counts beside
// it) writes DIR/NAME through decodeFile. The directories under DIR are made as they are needed
// (mode 0777 minus the umask), DIR itself too. An output that exists already is replaced only
// with -f. A file that fails leaves its old outputs as they were; the run goes on with the others
// and reports each failure on a line of its own, "huffcrypt: PATH: reason".
//
// Threads: with -T N (0: one per core), up to N files are worked on at once, each on N divided by
// the number of files at once (rounded down) threads, so a few large files still use every
// thread; no more than N threads work at any time, each with the bounded memory of one run.
//
// A terminating signal (SIGTERM, SIGINT, ...) stops every file being worked on as a failure stops
// it (no new file, no temporary file), lets a pair being put in place finish, and then ends the
// process by that signal. The progress line, where stderr is a terminal, is one line for the
// whole set.

#include "KeyFile.h"
#include "Options.h"

namespace huffcrypt {

// Runs options over options.operands into options.outDir. Writes the reports and, unless quiet,
// one "OK" on stdout when every file was done; with verbose a summary line on stderr.
// @return the exit status: 0 when every operand's files were done, else 1.
int runManyFiles(const Options& options, const EnvironmentLookup& environment);

}  // namespace huffcrypt
