// Reading a whole file into memory, for the programs' small input files.
#pragma once

#include <string>

// The whole content of the file at `path`, byte for byte. Throws std::system_error with the
// system's error code and the text "cannot open " (or "cannot read ") + `label` + `path` when
// the file cannot be opened or read, a folder included.
std::string readWholeFile(const std::string& path, const std::string& label = "");
