// The option kinds that both programs' command lines declare with CLI11: a text option that keeps
// the last of repeated values, as a plain text or as a text that stays nullopt when absent.
// Header only; its users link CLI11 themselves.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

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

}  // namespace cli_options
