// Compiles the embedded service models to C++ tables at build time:
//   model_tables OUT SERVICE=MODEL.json [SERVICE=MODEL.json ...]
// writes OUT, a C++ file that defines sdk::detail::embeddedTables().
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sdk/errors.h"
#include "sdk/model_tables.h"

namespace {

sdk::Json readJson(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw sdk::Error("Cannot open " + path);
  std::stringstream text;
  text << in.rdbuf();
  return sdk::Json::parse(text.str());
}

int run(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: model_tables OUT SERVICE=MODEL.json...\n";
    return 2;
  }
  std::string out =
      "// Generated from sdk/models by sdk/tools/model_tables.cpp; do not edit.\n"
      "#include \"sdk/model_tables.h\"\n\nnamespace sdk::detail {\n\n";
  std::string lookup =
      "const ModelTables* embeddedTables(std::string_view service) {\n";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) throw sdk::Error("Not SERVICE=FILE: " + arg);
    const std::string service = arg.substr(0, eq);
    std::string symbol = "k";
    for (char c : service) {
      if (!std::isalnum(static_cast<unsigned char>(c))) throw sdk::Error("Bad service " + service);
      symbol += symbol.size() == 1 ? static_cast<char>(std::toupper(c)) : c;
    }
    sdk::detail::writeTables(sdk::detail::compileModel(service, readJson(arg.substr(eq + 1))),
                             symbol, out);
    lookup += "  if (service == \"" + service + "\") return &" + symbol + "Tables;\n";
  }
  out += lookup + "  return nullptr;\n}\n\n}  // namespace sdk::detail\n";
  const std::string path = argv[1];
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) throw sdk::Error("Cannot write " + path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "model_tables: " << e.what() << "\n";
    return 1;
  }
}
