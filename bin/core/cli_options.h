// The option kinds that both programs' command lines declare with CLI11: a text option that keeps
// the last of repeated values, as a plain text or as a text that stays nullopt when absent.
// Header only; its users link CLI11 themselves.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace cli_options {

// A text option that may be absent: the field stays nullopt unless the option is given.
inline CLI::Option* optionalText(CLI::App& app, const std::string& name,
                                 std::optional<std::string>& field, const std::string& help) {
  return app
      .add_option_function<std::string>(
          name, [&field](const std::string& value) { field = value; }, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// A text option whose field keeps its default when the option is absent.
inline CLI::Option* text(CLI::App& app, const std::string& name, std::string& field,
                         const std::string& help) {
  return app.add_option(name, field, help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The arguments that `app` or one of its chosen subcommands did not expect, in the order given
// (the first such command in the order CLI11 checks them); empty when there are none.
inline std::vector<std::string> unexpectedArguments(CLI::App& app) {
  if (app.remaining_size() > 0) return app.remaining();
  for (CLI::App* sub : app.get_subcommands([](CLI::App* s) { return s->count() > 0; })) {
    std::vector<std::string> left = unexpectedArguments(*sub);
    if (!left.empty()) return left;
  }
  return {};
}

// The text of a parse error of `app`. CLI11 lists unexpected arguments last first; they are
// listed here as they were given.
inline std::string parseErrorText(CLI::App& app, const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) return e.what();
  const std::vector<std::string> left = unexpectedArguments(app);
  if (left.empty()) return e.what();
  std::string text = left.size() > 1 ? "The following arguments were not expected:"
                                     : "The following argument was not expected:";
  for (const std::string& a : left) text += " " + a;
  return text;
}

}  // namespace cli_options
