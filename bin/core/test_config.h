// The test configuration file: a JSON array of TestSubnetEntry objects, read by the deployer and
// written by the deployer and by discovery. One reader and one writer for the whole system.
//
// Text form (every writer): two blanks of indent per level, members in the entry's own key
// order, ": " between key and value, "[]" and "{}" for empty containers, strings with the JSON
// escapes (\" \\ \b \f \n \r \t, everything else outside 0x20..0x7E as \u and four lowercase hex
// digits, a pair of escapes above U+FFFF), null as null, and one final newline. The text is
// therefore pure ASCII. Values the system does not know (numbers, booleans, nested values) are
// carried through; integers exactly, other numbers as the shortest text that reads back to the
// same double.
#pragma once

#include <optional>
#include <string>

#include "sdk/json.h"

// One entry of a test configuration: a JSON object ("gw_subnet_id", "private_subnet_id",
// "private_subnet_cidr", ...) whose keys keep their insertion order when the list is written back.
// Values are text or null as the system writes them; other values are kept as they were read.
using TestSubnetEntry = sdk::Json;

// Reads the file at `path`, exactly as written (relative to the working directory), and returns
// its whole content parsed as one JSON document, in file order. Checks nothing about its shape:
// the users look up the keys they need. Throws std::system_error naming the path when the file
// cannot be opened or read, std::runtime_error naming it when it is not a regular file (a named
// pipe, a device or a folder is refused without reading it), and std::runtime_error naming the path, and the entry and key
// where it can, when the text is not valid JSON (invalid UTF-8 included), nests arrays and
// objects deeper than kTestConfigMaxDepth levels, or holds an integer beyond the 64-bit range
// (which the writer could not give back as it was read).
sdk::Json readTestConfig(const std::string& path);

// Levels of arrays and objects that a test configuration may nest, the list itself included (a
// list of entries holding text is two levels).
inline constexpr int kTestConfigMaxDepth = 64;

// The text form of `entries` without the final newline (as the discovery writers log it).
std::string testConfigText(const sdk::Json& entries);

// Writes `entries` in the text form, followed by one newline, as the whole content of `path`.
// Folders are not created. What is written depends on what `path` names:
// - one of this process's descriptors (namedDescriptor: the standard output, say, whatever it
//   is): the text is written through that descriptor as it is, at its current offset or, when
//   it was opened for appending, at the end; nothing is truncated or replaced. A descriptor held
//   by holdNamedDescriptor is the one written through;
// - a regular file, or nothing yet: the text goes to a new temporary file in the same folder,
//   which is then renamed over the file. At any moment the file holds either its old content or
//   the complete new text, and it may be the file that the entries were read from;
// - a symbolic link (or a chain of them): the file that it names in the end is replaced in that
//   way (or created, when the link names nothing yet); the link stays and names the new content;
// - anything else that exists (a named pipe, a device, the standard output): the text is written
//   into it in place, without truncating or replacing it.
// Throws std::runtime_error naming the path and the cause when it cannot; a temporary file is
// then removed and a replaced file is left as it was.
void writeTestConfig(const std::string& path, const sdk::Json& entries);

// Checks, without changing anything that stays, that writeTestConfig(`path`, ...) could write
// now: a descriptor that `path` names must be open for writing (when held, it must have been
// open when it was held); for a file to replace or create, a temporary file is made beside it
// and removed again; anything else must exist and be writable by this process. Throws
// std::runtime_error naming the path and the cause otherwise (a folder at `path` and an empty
// path included).
void checkTestConfigWritable(const std::string& path);

// The descriptor of this process that `path` names whatever the working directory: 1 for
// "/dev/stdout", 2 for "/dev/stderr", N for "/dev/fd/N" and "/proc/self/fd/N" (N in decimal
// digits); nullopt for every other path. The file system is not asked.
std::optional<int> namedDescriptor(const std::string& path);

// Takes hold of the descriptor that `path` names (namedDescriptor), as it is now, for the rest
// of the process: checkTestConfigWritable and writeTestConfig of such a path then use it, and
// not a descriptor that the process opened meanwhile under the same number (its log file, a
// connection); one that is not open now stays refused. Does nothing for any other path. For a
// program's start-up, before it opens anything.
void holdNamedDescriptor(const std::string& path);
