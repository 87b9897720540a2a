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

#include <string>

#include "sdk/json.h"

// One entry of a test configuration: a JSON object ("gw_subnet_id", "private_subnet_id",
// "private_subnet_cidr", ...) whose keys keep their insertion order when the list is written back.
// Values are text or null as the system writes them; other values are kept as they were read.
using TestSubnetEntry = sdk::Json;

// Reads the file at `path`, exactly as written (relative to the working directory), and returns
// its whole content parsed as one JSON document, in file order. Checks nothing about its shape:
// the users look up the keys they need. Throws std::system_error naming the path when the file
// cannot be opened or read (a folder included), and sdk::Json::parse_error when the text is not valid JSON (invalid
// UTF-8 included).
sdk::Json readTestConfig(const std::string& path);

// The text form of `entries` without the final newline (as the discovery writers log it).
std::string testConfigText(const sdk::Json& entries);

// Writes `entries` in the text form, followed by one newline, as the whole content of `path`.
// The text goes to a new temporary file in the same folder, which is then renamed over `path`:
// at any moment `path` holds either its old content or the complete new text, and `path` may be
// the file that the entries were read from. Folders are not created. Throws std::runtime_error
// naming the path when the temporary file cannot be created, written or renamed; the temporary
// file is then removed and `path` is left as it was.
void writeTestConfig(const std::string& path, const sdk::Json& entries);
