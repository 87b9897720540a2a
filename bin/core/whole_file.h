// Reading a whole file into memory, for the programs' small input files.
#pragma once

#include <string>

// The whole content of the file at `path`, byte for byte. Throws std::system_error with the
// system's error code and the text "cannot open " (or "cannot read ") + `label` + `path` when
// the file cannot be opened or read, a folder included.
std::string readWholeFile(const std::string& path, const std::string& label = "");

// As readWholeFile, but only from a regular file (symbolic links followed): a named pipe, a
// device or a folder is refused without waiting for or reading any of it, with a
// std::runtime_error "cannot read " + `label` + `path` + ": not a regular file".
std::string readWholeRegularFile(const std::string& path, const std::string& label = "");
