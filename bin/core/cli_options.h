// The option kinds that both programs' command lines declare with CLI11 (a text option that
// keeps the last of repeated values, as a plain text or as a text that stays nullopt when absent)
// and the parse that goes with them. Header only; its users link CLI11 themselves.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cli_options {

// CLI11 takes "--name=" as "--name" without its value and then reads the next argument as the
// value. parse() marks such an empty joined value with a byte that no argument can hold (the
// process's arguments end at their first NUL), so that CLI11 takes the value as given; the text
// options below drop the mark again, so "--name=" holds the empty text and the argument after it
// is a usage error.
inline constexpr char kJoinedEmptyMark = '\0';

inline std::string withoutMark(std::string text) {
  std::erase(text, kJoinedEmptyMark);
  return text;
}

inline CLI::Option* dropMark(CLI::Option* option) {
  return option->transform([](std::string value) { return withoutMark(std::move(value)); });
}

// A text option that may be absent: the field stays nullopt unless the option is given.
inline CLI::Option* optionalText(CLI::App& app, const std::string& name,
                                 std::optional<std::string>& field, const std::string& help) {
  return dropMark(app.add_option_function<std::string>(
                         name, [&field](const std::string& value) { field = value; }, help)
                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
}

// A text option whose field keeps its default when the option is absent.
inline CLI::Option* text(CLI::App& app, const std::string& name, std::string& field,
                         const std::string& help) {
  return dropMark(
      app.add_option(name, field, help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
}

// The option of `app` or of one of its subcommands, the help option included, that `argument`
// names: "--name" or "--name=value" by its long name, "-x" by its short name; nullptr when the
// argument names none.
inline const CLI::Option* namedOption(CLI::App& app, const std::string& argument) {
  std::string name;
  bool isLong = false;
  if (argument.size() > 2 && argument.rfind("--", 0) == 0) {
    name = argument.substr(2, argument.find('=') - 2);
    isLong = true;
  } else if (argument.size() == 2 && argument[0] == '-' && argument[1] != '-') {
    name = argument.substr(1);
  } else {
    return nullptr;
  }
  for (const CLI::Option* option : app.get_options()) {
    if (isLong ? option->check_lname(name) : option->check_sname(name)) return option;
  }
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    if (const CLI::Option* option = namedOption(*sub, argument)) return option;
  }
  return nullptr;
}

inline bool takesValue(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

// CLI11 reads the argument after a text option as its value whatever it is, and reads a value
// joined to a flag as true or false. Either would let a forgotten value or an unset variable turn
// "--backup_folder --dry_run" into a real run, or "--dry_run=0" into the opposite of what the
// flag says, so both are usage errors here, named by the option; a value given joined to a text
// option ("--backup_folder=--dry_run") and one that names no option ("-bk") stay values.
inline void refuseMissingValuesAndFlagValues(CLI::App& app,
                                             const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // "--" is no option here: CLI11 takes it as a text option's value, and after a subcommand
    // it goes back to the main parser's options, which are checked all the same.
    const CLI::Option* option = namedOption(app, a);
    if (option == nullptr) {
      // CLI11 reads a short flag with anything joined to it ("-h1", "-h=0") as the flag alone.
      if (a.size() > 2 && a[0] == '-' && a[1] != '-') {
        const CLI::Option* flag = namedOption(app, a.substr(0, 2));
        if (flag != nullptr && !takesValue(*flag)) {
          throw CLI::ArgumentMismatch("argument " + a.substr(0, 2) + ": expected no value");
        }
      }
      continue;
    }
    const std::size_t equals = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
    if (!takesValue(*option)) {
      if (equals != std::string::npos) {
        throw CLI::ArgumentMismatch("argument " + a.substr(0, equals) + ": expected no value");
      }
    } else if (equals == std::string::npos) {
      if (i + 1 < arguments.size() && namedOption(app, arguments[i + 1]) != nullptr) {
        throw CLI::ArgumentMismatch("argument " + a + ": expected one argument");
      }
      ++i;  // its value
    }
  }
}

// Parses `arguments` (the process's arguments after the program name) with `app`; throws what
// CLI11 throws, and CLI::ArgumentMismatch for a text option followed by an option of the program
// or a flag with a joined value. "--name=" of an option that takes a value gives that option the
// empty text.
inline void parse(CLI::App& app, const std::vector<std::string>& arguments) {
  refuseMissingValuesAndFlagValues(app, arguments);
  std::vector<std::string> reversed;  // CLI11 reads a vector of arguments from its back
  reversed.reserve(arguments.size());
  for (auto a = arguments.rbegin(); a != arguments.rend(); ++a) {
    reversed.push_back(*a);
    if (a->size() > 3 && a->find('=') == a->size() - 1) {
      const CLI::Option* option = namedOption(app, *a);
      if (option != nullptr && takesValue(*option)) reversed.back() += kJoinedEmptyMark;
    }
  }
  app.parse(reversed);
}

// The arguments that `app` or one of its chosen subcommands did not expect, in the order given
// (the first such command in the order CLI11 checks them); empty when there are none.
inline std::vector<std::string> unexpectedArguments(CLI::App& app) {
  if (app.remaining_size() > 0) {
    std::vector<std::string> left = app.remaining();
    for (std::string& a : left) a = withoutMark(std::move(a));
    return left;
  }
  for (CLI::App* sub : app.get_subcommands([](CLI::App* s) { return s->count() > 0; })) {
    std::vector<std::string> left = unexpectedArguments(*sub);
    if (!left.empty()) return left;
  }
  return {};
}

// How an argument is shown in an error line; `shown` may put a mask in place of a secret.
using ShownArgument = std::function<std::string(const std::string&)>;

// The text of a parse error of `app`. CLI11 lists unexpected arguments last first; they are
// listed here as they were given, each as `shown` gives it. Other errors are CLI11's own text
// without the mark.
inline std::string parseErrorText(CLI::App& app, const CLI::ParseError& e,
                                  const ShownArgument& shown = {}) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) return withoutMark(e.what());
  const std::vector<std::string> left = unexpectedArguments(app);
  if (left.empty()) return "unexpected arguments";
  std::string text = left.size() > 1 ? "The following arguments were not expected:"
                                     : "The following argument was not expected:";
  for (const std::string& a : left) text += " " + (shown ? shown(a) : a);
  return text;
}

}  // namespace cli_options
