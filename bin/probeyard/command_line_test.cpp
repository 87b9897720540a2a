/*
 * Tests parseDeployArgs and commandLineText by calling the parser with argument vectors and
 * checking the returned variant plus whatever it wrote to each stream. The helpers capture both
 * streams (parse), add the options a deployment needs (with), and assert the shape of a usage
 * error (expectUsageError). A table of every text option, each paired with a reader for its
 * DeployArgs field, drives the per-option tests. Those cover values kept as given, empty joined
 * values, joined forms in a value's place, and options mistaken for values. Further tests cover
 * flags, repeats, the usage errors, a revert without an output path, the order of the help text
 * and the recorded command line.
 */
#include "bin/probeyard/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// One parse's result plus the text of both streams, so a test can check that only the expected
// stream was written.
struct Parsed {
  std::variant<DeployArgs, int> result;
  std::string out;
  std::string err;
};

Parsed parse(const Args& arguments) {
  std::ostringstream out, err;
  auto result = parseDeployArgs(arguments, out, err);
  return {std::move(result), out.str(), err.str()};
}

// What a deployment (no --revert) needs; tests that also add --revert keep these without harm.
const Args kRequired = {"--test_config", "in.json", "--backup_folder", "backup",
                        "--output_test_config", "out.json"};

// kRequired first, then `extra`; for example, with({"--eip"}) is a complete deployment plus --eip.
Args with(Args extra) {
  Args a = kRequired;
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The parse ended with status 2: the usage and `line` on stderr, nothing on stdout.
void expectUsageError(const Parsed& p, const std::string& line, const std::string& context) {
  // A DeployArgs result means the parse succeeded; the test reports it and returns before
  // std::get<int> would throw.
  if (!std::holds_alternative<int>(p.result)) {
    ADD_FAILURE() << context << ": parsed";
    return;
  }
  EXPECT_EQ(std::get<int>(p.result), 2) << context;
  // rfind at position 0 is a starts-with test: the usage must be the first text on stderr.
  EXPECT_EQ(p.err.rfind("usage: probeyard ", 0), 0u) << context << ": " << p.err;
  EXPECT_NE(p.err.find(line), std::string::npos) << context << ": " << p.err;
  EXPECT_TRUE(p.out.empty()) << context;
}

}  // namespace

TEST(CommandLineTest, DefaultsWithOnlyTheRequiredOptions) {
  const Parsed p = parse({"--test_config", "in.json", "--backup_folder", "backup", "--revert"});
  ASSERT_TRUE(std::holds_alternative<DeployArgs>(p.result)) << p.err;
  const DeployArgs& a = std::get<DeployArgs>(p.result);
  EXPECT_TRUE(a.revert);
  EXPECT_FALSE(a.dry_run);
  EXPECT_FALSE(a.eip);
  EXPECT_EQ(a.test_config, "in.json");
  EXPECT_EQ(a.backup_folder, "backup");
  // These two fields hold their defaults because neither --instance_type nor --image was given.
  EXPECT_EQ(a.instance_type, "t3.micro");
  EXPECT_EQ(a.image, "al2023-ami-2023*");
  // All eleven optional text fields stay unset when they are not given.
  for (const auto* field : {&a.account, &a.region, &a.private_subnet_id, &a.key_name, &a.s3_bucket,
                            &a.assume_role, &a.profile, &a.ec2_role, &a.output_test_config,
                            &a.tag_resource, &a.workflow_account_role}) {
    EXPECT_FALSE(field->has_value()) << **field;
  }
  EXPECT_TRUE(p.out.empty());
  EXPECT_TRUE(p.err.empty());
}

// Every text option, by its full name with its value as the next argument, lands in its own
// field exactly as given.
// Every text option, the optional ones and those with a default or required alike.
struct TextOption {
  const char* option;
  // Reads the field as optional text, so optional fields and plain string fields compare the same
  // way.
  std::function<std::optional<std::string>(const DeployArgs&)> value;
  bool optional;  // absent unless given; the others are required or have a default
};

std::vector<TextOption> textOptions() {
  std::vector<TextOption> rows;
  for (const auto& [option, field] :
       std::vector<std::pair<const char*, std::optional<std::string> DeployArgs::*>>{
           {"--account", &DeployArgs::account},
           {"--region", &DeployArgs::region},
           {"--private_subnet_id", &DeployArgs::private_subnet_id},
           {"--key_name", &DeployArgs::key_name},
           {"--s3_bucket", &DeployArgs::s3_bucket},
           {"--assume_role", &DeployArgs::assume_role},
           {"--profile", &DeployArgs::profile},
           {"--ec2_role", &DeployArgs::ec2_role},
           {"--output_test_config", &DeployArgs::output_test_config},
           {"--tag_resource", &DeployArgs::tag_resource},
           {"--workflow_account_role", &DeployArgs::workflow_account_role}}) {
    // The member pointer is captured by value, and a.*field is returned as a copy of the optional.
    rows.push_back({option, [field](const DeployArgs& a) { return a.*field; }, true});
  }
  for (const auto& [option, field] : std::vector<std::pair<const char*, std::string DeployArgs::*>>{
           {"--test_config", &DeployArgs::test_config},
           {"--backup_folder", &DeployArgs::backup_folder},
           {"--instance_type", &DeployArgs::instance_type},
           {"--image", &DeployArgs::image}}) {
    // The lambda's return type wraps a plain string field in an optional, so "" compares as
    // engaged empty text, not as absent.
    rows.push_back({option, [field](const DeployArgs& a) { return a.*field; }, false});
  }
  return rows;
}

TEST(CommandLineTest, EveryTextOptionLandsInItsField) {
  for (const TextOption& r : textOptions()) {
    // Required and defaulted options are added after kRequired. A repeated option keeps its last
    // value, so --test_config and --backup_folder end up with "given value".
    if (!r.optional) {
      const Parsed p = parse(with({r.option, "given value"}));
      ASSERT_TRUE(std::holds_alternative<DeployArgs>(p.result)) << r.option << " " << p.err;
      EXPECT_EQ(r.value(std::get<DeployArgs>(p.result)), "given value") << r.option;
      continue;
    }
    // Values that could be mistaken for something else: surrounding blanks, the empty text, a
    // leading dash that names no option, and an equals sign.
    for (const std::string value : {" a value, with blanks ", "", "-starts-with-dash", "x=y"}) {
      // --revert lets these lines omit --output_test_config, so each optional field is set only by
      // this value.
      const Parsed p =
          parse({"--revert", "--test_config", "t", "--backup_folder", "b", r.option, value});
      ASSERT_TRUE(std::holds_alternative<DeployArgs>(p.result)) << r.option << " " << p.err;
      EXPECT_EQ(r.value(std::get<DeployArgs>(p.result)), value) << r.option;
    }
  }
}

// "--name=" is the empty text; the argument after it is not taken as the value but is a usage
// error that names it, before anything else happens.
TEST(CommandLineTest, AnEmptyJoinedValueIsTheEmptyTextAndTakesNoNextArgument) {
  for (const TextOption& r : textOptions()) {
    const std::string joined = std::string(r.option) + "=";
    const Parsed p = parse(with({"--revert", joined}));
    // "--backup_folder=" gets through CLI11 and is then refused by the empty-folder check in the
    // parser.
    if (std::string(r.option) == "--backup_folder") {  // refused as an empty folder name
      ASSERT_TRUE(std::holds_alternative<int>(p.result)) << joined;
      EXPECT_NE(p.err.find("argument --backup_folder: expected a folder name"), std::string::npos)
          << p.err;
    } else {
      ASSERT_TRUE(std::holds_alternative<DeployArgs>(p.result)) << joined << " " << p.err;
      EXPECT_EQ(r.value(std::get<DeployArgs>(p.result)), "") << joined;
    }

    // next-value is a positional argument and is refused whether it ends the line or a flag
    // follows it.
    for (const Args& tail : {Args{joined, "next-value"}, Args{joined, "next-value", "--revert"}}) {
      const Parsed q = parse(with(tail));
      ASSERT_TRUE(std::holds_alternative<int>(q.result)) << joined;
      EXPECT_EQ(std::get<int>(q.result), 2) << joined;
      EXPECT_NE(
          q.err.find("probeyard: error: The following argument was not expected: next-value\n"),
          std::string::npos)
          << joined << ": " << q.err;
      EXPECT_TRUE(q.out.empty()) << joined;
    }
  }
}

// A joined form that stands where a value is expected and names no option of the program is that
// value, exactly as given; an unknown option's joined form is named as given.
TEST(CommandLineTest, AJoinedFormInAValuesPlaceIsKeptAsGiven) {
  for (const TextOption& r : textOptions()) {
    // "--nope=" names no option, so in a value's place it is taken as the value, equals sign
    // included.
    const Parsed p = parse(with({"--revert", r.option, "--nope="}));
    ASSERT_TRUE(std::holds_alternative<DeployArgs>(p.result)) << r.option << " " << p.err;
    EXPECT_EQ(r.value(std::get<DeployArgs>(p.result)), "--nope=") << r.option;
  }
  // Here "--nope=" stands where an option is expected, so it is an unknown option; the message
  // names it and ends its line there.
  const Parsed unknown = parse(with({"--nope=", "--region="}));
  ASSERT_TRUE(std::holds_alternative<int>(unknown.result));
  EXPECT_NE(unknown.err.find("not expected: --nope=\n"), std::string::npos) << unknown.err;
  // No NUL byte may reach the message text.
  EXPECT_EQ(unknown.err.find('\0'), std::string::npos);
}

// A text option whose value was forgotten (or came from an unset variable) does not take the
// option after it as its value: that would turn "--backup_folder --dry_run" into a real run.
TEST(CommandLineTest, ATextOptionFollowedByAnOptionOfTheProgramIsAUsageError) {
  // Flags, text options, both help forms, and joined forms of text options and flags; each must be
  // refused as the value of a text option.
  const Args followers = {"--revert",       "--dry_run", "--eip",         "--region",
                          "--test_config",  "--help",    "-h",            "--region=eu",
                          "--tag_resource=k,v", "--revert=1", "--backup_folder="};
  for (const TextOption& r : textOptions()) {
    for (const std::string& next : followers) {
      // With or without a trailing value the error is the same, so the value never slides onto the
      // next option.
      for (const Args& args : {with({"--revert", r.option, next}),
                               with({"--revert", r.option, next, "value"})}) {
        expectUsageError(parse(args),
                         "probeyard: error: argument " + std::string(r.option) +
                             ": expected one argument\n",
                         std::string(r.option) + " " + next);
      }
    }
  }
  struct Case {
    const char* name;
    Args arguments;
    const char* option;
  };
  // In the last case "-t" names no option, so it is --test_config's value, and the error comes
  // from --backup_folder followed by --eip.
  const Case cases[] = {
      {"a dry revert whose folder is missing",
       {"--revert", "--test_config", "f", "--backup_folder", "--dry_run"},
       "--backup_folder"},
      {"a revert meant, its output path missing",
       {"--test_config", "f", "--backup_folder", "b", "--output_test_config", "--revert"},
       "--output_test_config"},
      {"the first of two missing values is named",
       {"--revert", "--test_config", "--backup_folder", "--dry_run"},
       "--test_config"},
      {"after a value taken, the next option is checked",
       {"--revert", "--test_config", "-t", "--backup_folder", "--eip"},
       "--backup_folder"},
  };
  for (const Case& c : cases) {
    expectUsageError(parse(c.arguments),
                     "probeyard: error: argument " + std::string(c.option) +
                         ": expected one argument\n",
                     c.name);
  }
}

// What begins with "-" but names no option stays a value, and so does any value joined to its
// option, an option's name included.
TEST(CommandLineTest, ValuesThatOnlyLookLikeOptionsStayValues) {
  struct Case {
    const char* name;
    Args arguments;
    std::string folder;
    bool dryRun;
  };
  // "-b" and "--dry" name no option, so after --backup_folder they are values, while "--dry"
  // standing alone is an unknown option; a joined value is kept whole even when it spells an
  // option.
  const Case cases[] = {
      {"a folder that begins with a dash", {"--backup_folder", "-bk", "--dry_run"}, "-bk", true},
      {"a short form that names no option", {"--backup_folder", "-b", "--dry_run"}, "-b", true},
      {"a double dash that names no option", {"--backup_folder", "--dry", "--dry_run"}, "--dry",
       true},
      {"an option's name, joined", {"--backup_folder=--dry_run"}, "--dry_run", false},
      {"the help option, joined", {"--backup_folder=--help"}, "--help", false},
      {"a flag's joined form, joined", {"--backup_folder=--revert=1"}, "--revert=1", false},
  };
  for (const Case& c : cases) {
    // --revert spares the output path; each case supplies backup_folder and, sometimes, --dry_run.
    Args args = {"--revert", "--test_config", "t"};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    const Parsed p = parse(args);
    ASSERT_TRUE(std::holds_alternative<DeployArgs>(p.result)) << c.name << ": " << p.err;
    EXPECT_EQ(std::get<DeployArgs>(p.result).backup_folder, c.folder) << c.name;
    EXPECT_EQ(std::get<DeployArgs>(p.result).dry_run, c.dryRun) << c.name;
    EXPECT_TRUE(std::get<DeployArgs>(p.result).revert) << c.name;
  }
}

// A flag is true when given and takes no value: "--dry_run=0" must not make a dry run real.
TEST(CommandLineTest, AValueJoinedToAFlagIsAUsageError) {
  for (const std::string flag : {"--revert", "--dry_run", "--eip", "--help"}) {
    // The empty joined value is refused too, so "--dry_run=" never counts as "--dry_run".
    for (const std::string value : {"1", "0", "no", "false", "true", ""}) {
      const std::string joined = flag + "=" + value;
      expectUsageError(parse(with({"--revert", joined})),
                       "probeyard: error: argument " + flag + ": expected no value\n", joined);
    }
  }
  // CLI11 reads the short help flag with anything joined to it as the help request.
  for (const std::string joined : {"-h=1", "-h=", "-h1"}) {
    // The message names -h even for "-h1", which has no equals sign.
    expectUsageError(parse(with({"--revert", joined})),
                     "probeyard: error: argument -h: expected no value\n", joined);
  }
}

TEST(CommandLineTest, FlagsAndRepeatedOptions) {
  // --region is given twice, so the last value, "b", is expected; --revert is absent, so it stays
  // false.
  const Parsed p = parse(with({"--dry_run", "--eip", "--region", "a", "--region", "b"}));
  ASSERT_TRUE(std::holds_alternative<DeployArgs>(p.result)) << p.err;
  const DeployArgs& a = std::get<DeployArgs>(p.result);
  EXPECT_TRUE(a.dry_run);
  EXPECT_TRUE(a.eip);
  EXPECT_FALSE(a.revert);
  EXPECT_EQ(a.region, "b");
  // The joined form is accepted too.
  const Parsed joined = parse(with({"--tag_resource=k,v"}));
  ASSERT_TRUE(std::holds_alternative<DeployArgs>(joined.result)) << joined.err;
  EXPECT_EQ(std::get<DeployArgs>(joined.result).tag_resource, "k,v");
}

TEST(CommandLineTest, UsageErrorsEndWithStatusTwoAndTheUsageLine) {
  struct Case {
    const char* name;
    Args arguments;
    const char* mentions;
  };
  // In "--regoin x y" the unknown option and both leftover words are listed together in one
  // message. "--dry" is not accepted as an abbreviation of --dry_run. A word after a flag, such as
  // "true", is a positional argument.
  const Case cases[] = {
      {"unknown option", with({"--verbose"}), "--verbose"},
      {"unexpected arguments, listed as given", with({"--regoin", "x", "y"}),
       "probeyard: error: The following arguments were not expected: --regoin x y\n"},
      {"abbreviated option", with({"--dry"}), "--dry"},
      {"positional argument", with({"extra"}), "extra"},
      {"missing --test_config", {"--backup_folder", "b", "--revert"}, "--test_config"},
      {"missing --backup_folder", {"--test_config", "t", "--revert"}, "--backup_folder"},
      {"text option without its value", with({"--region"}), "--region"},
      {"option name taken as a value, its value left over",
       {"--revert", "--backup_folder", "b", "--test_config", "--region", "x"},
       "x"},
      {"value after a flag", with({"--revert", "true"}), "true"},
      {"deployment without --output_test_config",
       {"--test_config", "t", "--backup_folder", "b"},
       "--output_test_config"},
      {"short form of an option", with({"-r", "x"}), "-r"},
      // An empty folder would put the log and the key file at the filesystem's root.
      {"empty --backup_folder", with({"--backup_folder", ""}),
       "probeyard: error: argument --backup_folder: expected a folder name\n"},
      {"empty --backup_folder=, revert",
       {"--test_config", "t", "--backup_folder=", "--revert"},
       "probeyard: error: argument --backup_folder: expected a folder name\n"},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<int>(p.result)) << c.name;
    EXPECT_EQ(std::get<int>(p.result), 2) << c.name;
    EXPECT_EQ(p.err.rfind("usage: probeyard ", 0), 0u) << c.name << ": " << p.err;
    EXPECT_NE(p.err.find("probeyard: error: "), std::string::npos) << c.name << ": " << p.err;
    EXPECT_NE(p.err.find(c.mentions), std::string::npos) << c.name << ": " << p.err;
    EXPECT_TRUE(p.out.empty()) << c.name;
  }
}

TEST(CommandLineTest, RevertNeedsNoOutputPath) {
  // The same line without --revert is a usage error, because a deployment needs
  // --output_test_config.
  const Parsed p = parse({"--test_config", "t", "--backup_folder", "b", "--revert"});
  ASSERT_TRUE(std::holds_alternative<DeployArgs>(p.result)) << p.err;
}

TEST(CommandLineTest, HelpListsEveryOptionInOrderWithItsText) {
  const Parsed p = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<int>(p.result));
  EXPECT_EQ(std::get<int>(p.result), 0);
  EXPECT_TRUE(p.err.empty());
  EXPECT_NE(p.out.find(kProbeyardDescription), std::string::npos) << p.out;
  const std::pair<const char*, const char*> options[] = {
      {"--revert", "revert the operation"},
      {"--dry_run", "dry run"},
      {"--account", "account"},
      {"--region", "region"},
      {"--private_subnet_id", "private subnet ID"},
      {"--key_name", "key name"},
      {"--s3_bucket", "s3 bucket name"},
      {"--assume_role", "Specify the role used to deploy EC2 in the account"},
      {"--profile", "Specify the AWS Credentials profile used to deploy EC2 in the account"},
      {"--ec2_role", "Specify the role to assign to the EC2"},
      {"--test_config", "specify input test config file"},
      {"--output_test_config", "specify output test config file"},
      {"--tag_resource", "tag created resources, e.g., sg, vm"},
      {"--instance_type", "instance type, default to t3.micro"},
      {"--image", "VM image name, default to al2023-ami-2023*"},
      {"--workflow_account_role",
       "specify workflow account <role>,<number>,<region> where account number and region are "
       "optional"},
      {"--backup_folder", "specify a local folder for storing the VPC specific key-pair"},
      {"--eip", "Use EIP"},
  };
  // `at` moves past each found line, so every option must appear after the previous one, in
  // declaration order.
  std::size_t at = 0;
  for (const auto& [option, help] : options) {
    // The trailing blank keeps a name from matching a longer one that begins with it.
    const auto pos = p.out.find(std::string(option) + " ", at);
    ASSERT_NE(pos, std::string::npos) << option << " missing or out of order in\n" << p.out;
    const auto eol = p.out.find('\n', pos);
    const std::string line = p.out.substr(pos, eol - pos);
    // The help text must be on the option's own line, which the parser's column width provides.
    EXPECT_NE(line.find(help), std::string::npos) << option << ": " << line;
    at = eol;
  }
}

TEST(CommandLineTest, RecordedCommandLine) {
  // With no arguments the text is the program name alone; an empty last argument leaves a trailing
  // blank.
  EXPECT_EQ(commandLineText({}), "probeyard");
  EXPECT_EQ(commandLineText({"--test_config", "a b.json", "--tag_resource", ""}),
            "probeyard --test_config a b.json --tag_resource ");
}
