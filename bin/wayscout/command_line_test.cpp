/*
 * Tests parseFinderArgs and commandLineText by giving them argument vectors and checking the
 * returned variant, the text written to out and err, and the masked record. Most runs start from
 * kMain, the four required main options, and add a tail with `with`. textOptions and placed build,
 * for each of the eleven text options, a spoke run with extra arguments in that option's part of
 * the command line, so the same checks sweep every option. expectUsageError holds the common shape
 * of a status-2 result.
 */
#include "bin/wayscout/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// These values are valid, but a subcommand must still follow, because a run without one is a usage
// error.
const Args kMain = {"--vpc", "vpc-1", "--assume_role", "arn:role", "--region", "us-east-1",
                    "--backup_folder", "backup"};

// The tail goes after the main options, so its leading items stand before the subcommand unless
// the tail begins with one.
Args with(Args tail) {
  Args all = kMain;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

struct Parsed {
  std::variant<FinderArgs, int> result;
  std::string out, err;
};

// Fresh streams for each call, so out and err hold only this parse's text.
Parsed parse(const Args& args) {
  std::ostringstream out, err;
  auto result = parseFinderArgs(args, out, err);
  return {result, out.str(), err.str()};
}

// The parse ended with status 2: the usage and `line` on stderr, nothing on stdout.
void expectUsageError(const Parsed& p, const std::string& line, const std::string& context) {
  // The alternative is checked first, so a parse that succeeded is reported as a test failure
  // instead of std::get throwing bad_variant_access.
  if (!std::holds_alternative<int>(p.result)) {
    ADD_FAILURE() << context << ": parsed";
    return;
  }
  EXPECT_EQ(std::get<int>(p.result), 2) << context;
  // A match at position 0 means err begins with the usage, so the usage comes before the error
  // line.
  EXPECT_EQ(p.err.rfind("usage: wayscout ", 0), 0u) << context << ": " << p.err;
  EXPECT_NE(p.err.find(line), std::string::npos) << context << ": " << p.err;
  EXPECT_EQ(p.out, "") << context;
}

// One row of the usage-error table: a label, the arguments, and a fragment that the error output
// must contain.
struct UsageCase {
  const char* name;
  Args args;
  const char* errorPart;  // in the error line
};

TEST(FinderCommandLine, UsageErrorsEndWithStatus2AndSayWhy) {
  // An empty errorPart matches any output, because find("") is 0. Those rows therefore check only
  // the status, the error prefix and an empty out. The rows with a listed message fix the exact
  // order of unexpected arguments.
  const std::vector<UsageCase> cases = {
      {"no --vpc", {"--assume_role", "r", "--region", "x", "--backup_folder", "b", "natgw"}, "--vpc"},
      {"no --assume_role", {"--vpc", "v", "--region", "x", "--backup_folder", "b", "natgw"}, "--assume_role"},
      {"no --region", {"--vpc", "v", "--assume_role", "r", "--backup_folder", "b", "natgw"}, "--region"},
      {"no --backup_folder", {"--vpc", "v", "--assume_role", "r", "--region", "x", "natgw"}, "--backup_folder"},
      {"unknown option", with({"--nope", "x", "natgw"}), "--nope"},
      {"unexpected arguments before the subcommand, listed as given",
       with({"--regoin", "x", "natgw"}),
       "wayscout: error: The following arguments were not expected: --regoin x\n"},
      {"unexpected arguments after the subcommand, listed as given",
       with({"spoke", "--controller_ip", "c", "--inf", "y"}),
       "wayscout: error: The following arguments were not expected: --inf y\n"},
      {"unknown subcommand", with({"transit"}), "transit"},
      {"option without value", with({"natgw", "--vpc"}), ""},
      {"main option after the subcommand", with({"natgw", "--s3_bucket", "b"}), ""},
      {"spoke option before the subcommand", with({"--info", "spoke", "--controller_ip", "c"}), ""},
      {"spoke option on natgw", with({"natgw", "--info"}), ""},
      {"no subcommand", kMain, "a subcommand is required"},
      {"spoke without --controller_ip", with({"spoke", "--info"}), "--controller_ip"},
      {"empty --output_test_config", with({"--output_test_config", "", "natgw"}),
       "--output_test_config"},
      {"empty --output_test_config=",
       with({"--output_test_config=", "spoke", "--controller_ip", "c"}), "--output_test_config"},
      // An empty folder would put the log and the output at the filesystem's root.
      {"empty --backup_folder", with({"--backup_folder", "", "natgw"}),
       "wayscout: error: argument --backup_folder: expected a folder name\n"},
      {"empty --backup_folder=", with({"--backup_folder=", "natgw"}),
       "wayscout: error: argument --backup_folder: expected a folder name\n"},
      {"empty --backup_folder on the spoke road",
       with({"--backup_folder=", "spoke", "--controller_ip", "c", "--info"}),
       "wayscout: error: argument --backup_folder: expected a folder name\n"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    // ASSERT returns from the whole test function, so the first case that parses stops the later
    // cases from being checked.
    ASSERT_TRUE(std::holds_alternative<int>(p.result)) << c.name;
    EXPECT_EQ(std::get<int>(p.result), 2) << c.name;
    EXPECT_NE(p.err.find("wayscout: error: "), std::string::npos) << c.name << ": " << p.err;
    EXPECT_NE(p.err.find(c.errorPart), std::string::npos) << c.name << ": " << p.err;
    // A usage error must write nothing to out; help is the only text that goes there.
    EXPECT_EQ(p.out, "") << c.name;
  }
}

TEST(FinderCommandLine, HelpShowsTheDescriptionAndHelpTextsAndEndsWithStatus0) {
  // Help alone, with none of the required options, still ends with status 0, so the help is
  // handled before the required-option checks.
  const Parsed main = parse({"--help"});
  ASSERT_EQ(std::get<int>(main.result), 0);
  for (const char* text : {"find subnet with spoke gw inside", "AWS VPC ID", "AWS Credentials Profile Name",
                           "AWS IAM role ARN to assume", "AWS Region",
                           "specify output test config file name", "specify backup folder",
                           "s3 bucket name", "search subnet with spoke", "search subnet with natgw"}) {
    EXPECT_NE(main.out.find(text), std::string::npos) << text << "\n" << main.out;
  }
  // Help named after the subcommand shows that subcommand's options, which the main help does not
  // list.
  const Parsed spoke = parse(with({"spoke", "--help"}));
  ASSERT_EQ(std::get<int>(spoke.result), 0);
  for (const char* text : {"Orvanta Controller IP", "Orvanta Controller user", "Orvanta Controller password",
                           "find subnet(s) with spoke gateway <spoke_gw_name>",
                           "find subnet(s) with horizontal-scaling spoke gateway",
                           "show spoke gateway private subnet info"}) {
    EXPECT_NE(spoke.out.find(text), std::string::npos) << text << "\n" << spoke.out;
  }
}

TEST(FinderCommandLine, NatgwRunKeepsValuesAsTypedAndSpokeOptionsAtTheirDefaults) {
  // Every value is kept as typed, with no format check: an empty --assume_role is accepted, and an
  // empty --profile is an engaged optional holding "", which differs from an absent one.
  const Parsed p = parse({"--vpc", "not-a-vpc", "--assume_role", "", "--region", "nowhere",
                          "--backup_folder", "b/c", "--profile", "", "--s3_bucket", "bkt",
                          "--output_test_config", "sub/x.config", "natgw"});
  ASSERT_TRUE(std::holds_alternative<FinderArgs>(p.result)) << p.err;
  const FinderArgs& a = std::get<FinderArgs>(p.result);
  EXPECT_EQ(a.vpc, "not-a-vpc");
  EXPECT_EQ(a.assume_role, "");
  EXPECT_EQ(a.region, "nowhere");
  EXPECT_EQ(a.backup_folder, "b/c");
  EXPECT_EQ(a.profile, std::optional<std::string>(""));
  EXPECT_EQ(a.s3_bucket, std::optional<std::string>("bkt"));
  EXPECT_EQ(a.output_test_config, "sub/x.config");
  EXPECT_EQ(a.subparser_name, std::optional<std::string>("natgw"));
  // A natgw run sets no option of spoke: the optional ones stay nullopt and the flags stay false.
  EXPECT_EQ(a.controller_ip, std::nullopt);
  EXPECT_EQ(a.controller_password, std::nullopt);
  EXPECT_EQ(a.spoke_gw_name, std::nullopt);
  EXPECT_FALSE(a.horizontal_scaling);
  EXPECT_FALSE(a.info);
}

TEST(FinderCommandLine, SpokeRunTakesItsSixOptions) {
  // The joined value "p w" is a single argument, so the blank stays inside the password.
  const Parsed p = parse(with({"spoke", "--controller_ip", "10.0.0.1:8443", "--controller_user", "admin",
                               "--controller_password=p w", "--spoke_gw_name", "gw", "--horizontal_scaling",
                               "--info"}));
  ASSERT_TRUE(std::holds_alternative<FinderArgs>(p.result)) << p.err;
  const FinderArgs& a = std::get<FinderArgs>(p.result);
  EXPECT_EQ(a.subparser_name, std::optional<std::string>("spoke"));
  EXPECT_EQ(a.controller_ip, std::optional<std::string>("10.0.0.1:8443"));
  EXPECT_EQ(a.controller_user, std::optional<std::string>("admin"));
  EXPECT_EQ(a.controller_password, std::optional<std::string>("p w"));
  EXPECT_EQ(a.spoke_gw_name, std::optional<std::string>("gw"));
  EXPECT_TRUE(a.horizontal_scaling);
  EXPECT_TRUE(a.info);
  // Without the option, the record holds "subnet.config", which passes the post-parse check for an
  // empty file name.
  EXPECT_EQ(a.output_test_config, "subnet.config");
  EXPECT_EQ(a.profile, std::nullopt);
}

// Every text option of the program and of "spoke", with where it stands and how to read it.
struct TextOption {
  const char* option;
  bool ofSpoke;
  // Reads the option's field as an optional, so plain fields and optional fields compare the same
  // way.
  std::function<std::optional<std::string>(const FinderArgs&)> value;
};

// Member pointers let one loop cover each field type; a plain std::string is wrapped into an
// engaged optional when it is returned.
std::vector<TextOption> textOptions() {
  using Plain = std::string FinderArgs::*;
  using Optional = std::optional<std::string> FinderArgs::*;
  std::vector<TextOption> rows;
  for (const auto& [option, field] : std::vector<std::pair<const char*, Plain>>{
           {"--vpc", &FinderArgs::vpc},
           {"--assume_role", &FinderArgs::assume_role},
           {"--region", &FinderArgs::region},
           {"--output_test_config", &FinderArgs::output_test_config},
           {"--backup_folder", &FinderArgs::backup_folder}}) {
    rows.push_back({option, false, [field](const FinderArgs& a) { return a.*field; }});
  }
  // The bool says whether the option belongs to spoke, and placed uses it to decide where the
  // extra arguments go.
  for (const auto& [option, spoke, field] : std::vector<std::tuple<const char*, bool, Optional>>{
           {"--profile", false, &FinderArgs::profile},
           {"--s3_bucket", false, &FinderArgs::s3_bucket},
           {"--controller_ip", true, &FinderArgs::controller_ip},
           {"--controller_user", true, &FinderArgs::controller_user},
           {"--controller_password", true, &FinderArgs::controller_password},
           {"--spoke_gw_name", true, &FinderArgs::spoke_gw_name}}) {
    rows.push_back({option, spoke, [field](const FinderArgs& a) { return a.*field; }});
  }
  return rows;
}

// The arguments of a spoke run with `extra` among the options of its part of the command line.
Args placed(const TextOption& r, const Args& extra) {
  // Example: for --profile with {"--profile="}, the result is kMain, then "--profile=", then
  // "spoke --controller_ip c". For a spoke option the extra arguments come after "c".
  Args main = kMain;
  Args spoke = {"spoke", "--controller_ip", "c"};
  Args& part = r.ofSpoke ? spoke : main;
  part.insert(part.end(), extra.begin(), extra.end());
  main.insert(main.end(), spoke.begin(), spoke.end());
  return main;
}

// "--name=" is the empty text (a repeated option keeps its last value); the argument after it is
// not taken as the value but is a usage error that names it.
TEST(FinderCommandLine, AnEmptyJoinedValueIsTheEmptyTextAndTakesNoNextArgument) {
  // Runs over all eleven text options, main and spoke.
  for (const TextOption& r : textOptions()) {
    const std::string joined = std::string(r.option) + "=";
    const Parsed p = parse(placed(r, {joined}));
    // These two options are checked for an empty value after parsing, so their empty joined form
    // gives status 2 instead of "".
    if (std::string(r.option) == "--output_test_config") {  // refused as an empty file name
      ASSERT_TRUE(std::holds_alternative<int>(p.result)) << joined;
      EXPECT_NE(p.err.find("argument --output_test_config: expected a file name"),
                std::string::npos)
          << p.err;
    } else if (std::string(r.option) == "--backup_folder") {  // refused as an empty folder name
      ASSERT_TRUE(std::holds_alternative<int>(p.result)) << joined;
      EXPECT_NE(p.err.find("argument --backup_folder: expected a folder name"), std::string::npos)
          << p.err;
    } else {
      ASSERT_TRUE(std::holds_alternative<FinderArgs>(p.result)) << joined << " " << p.err;
      // For the rest the value is "". For --controller_ip this still passes the spoke check,
      // because that check looks only for presence and an engaged "" counts as present.
      EXPECT_EQ(r.value(std::get<FinderArgs>(p.result)), "") << joined;
    }

    // The next argument is refused whether or not a valid option follows it.
    for (const Args& extra :
         {Args{joined, "next-value"}, Args{joined, "next-value", "--profile", "x"}}) {
      const Parsed q = parse(placed(r, extra));
      ASSERT_TRUE(std::holds_alternative<int>(q.result)) << joined;
      EXPECT_EQ(std::get<int>(q.result), 2) << joined;
      // For the password option the refused argument is masked, because parseFinderArgs treats
      // whatever follows the empty joined form as a secret.
      const std::string shown =
          r.option == std::string("--controller_password") ? "********" : "next-value";
      EXPECT_NE(q.err.find("wayscout: error: The following argument"), std::string::npos)
          << joined << ": " << q.err;
      EXPECT_NE(q.err.find("not expected: " + shown), std::string::npos) << joined << ": " << q.err;
      EXPECT_EQ(q.out, "") << joined;
    }
  }
  // In a value's place a joined form that names no option is that value, as given.
  const Parsed p = parse(with({"spoke", "--controller_ip", "--ip=", "--controller_user=u"}));
  ASSERT_TRUE(std::holds_alternative<FinderArgs>(p.result)) << p.err;
  EXPECT_EQ(std::get<FinderArgs>(p.result).controller_ip, "--ip=");
  EXPECT_EQ(std::get<FinderArgs>(p.result).controller_user, "u");
}

// A text option whose value was forgotten does not take the option after it as its value: any
// option of the program or of a subcommand, the help option included, alone or joined to a value.
TEST(FinderCommandLine, ATextOptionFollowedByAnOptionOfTheProgramIsAUsageError) {
  // The followers mix flags, text options, both help forms and joined forms; none of them may be
  // taken as the missing value.
  const Args followers = {"--info",        "--horizontal_scaling", "--vpc",  "--controller_ip",
                          "--help",        "-h",                   "--output_test_config",
                          "--region=x",    "--controller_password=x", "--info=1",
                          "--s3_bucket="};
  for (const TextOption& r : textOptions()) {
    for (const std::string& next : followers) {
      // With or without a further "value", the error names the text option that lacks its
      // argument, not the follower.
      for (const Args& extra : {Args{r.option, next}, Args{r.option, next, "value"}}) {
        expectUsageError(parse(placed(r, extra)),
                         "wayscout: error: argument " + std::string(r.option) +
                             ": expected one argument\n",
                         std::string(r.option) + " " + next);
      }
    }
  }
  // These cases name the option left without its value in less common places: repeated main
  // options, and options given after a "--" inside a subcommand. The last case leaves
  // --backup_folder out of the main part and gives it only after "--".
  const std::vector<std::pair<Args, const char*>> cases = {
      {with({"--backup_folder", "--output_test_config", "natgw"}), "--backup_folder"},
      {with({"spoke", "--controller_ip", "c", "--controller_password", "--info"}),
       "--controller_password"},
      {with({"spoke", "--controller_ip", "--spoke_gw_name", "gw"}), "--controller_ip"},
      // After "--" a subcommand hands the rest back to the main parser's options.
      {with({"spoke", "--controller_ip", "c", "--", "--profile", "--help"}), "--profile"},
      {{"--vpc", "v", "--assume_role", "r", "--region", "x", "spoke", "--controller_ip", "c", "--",
        "--backup_folder", "--info"},
       "--backup_folder"},
  };
  for (const auto& [args, option] : cases) {
    expectUsageError(parse(args),
                     "wayscout: error: argument " + std::string(option) +
                         ": expected one argument\n",
                     option);
  }
}

// What begins with "-" but names no option stays a value, and so does any value joined to its
// option.
TEST(FinderCommandLine, ValuesThatOnlyLookLikeOptionsStayValues) {
  // A dash-led value like "-bk" names no option, so it is taken as a value. An option name joined
  // after "=" is taken as a value as well.
  const Parsed p = parse(with({"--backup_folder", "-bk", "--profile=--vpc", "spoke",
                               "--controller_ip", "c", "--controller_password", "-x9",
                               "--spoke_gw_name=--info", "--controller_user", "-h1"}));
  ASSERT_TRUE(std::holds_alternative<FinderArgs>(p.result)) << p.err;
  const FinderArgs& a = std::get<FinderArgs>(p.result);
  EXPECT_EQ(a.backup_folder, "-bk");
  EXPECT_EQ(a.profile, "--vpc");
  EXPECT_EQ(a.controller_password, "-x9");
  EXPECT_EQ(a.spoke_gw_name, "--info");
  EXPECT_EQ(a.controller_user, "-h1");
  // "--info" appears only as the joined value of --spoke_gw_name, so the flag stays false.
  EXPECT_FALSE(a.info);
}

// A flag is true when given and takes no value: "--info=0" must not start a full discovery.
TEST(FinderCommandLine, AValueJoinedToAFlagIsAUsageError) {
  for (const std::string flag : {"--info", "--horizontal_scaling", "--help"}) {
    // The empty value is refused too: "--info=" still joins a value to a flag.
    for (const std::string value : {"1", "0", "no", "false", ""}) {
      const std::string joined = flag + "=" + value;
      expectUsageError(parse(with({"spoke", "--controller_ip", "c", joined})),
                       "wayscout: error: argument " + flag + ": expected no value\n", joined);
    }
  }
  // The same refusal holds before the subcommand, after a "--", and for the short help form joined
  // by "=" or written directly, as in "-h0".
  const std::vector<std::pair<Args, std::string>> elsewhere = {
      {with({"--help=1", "natgw"}), "--help"},
      {with({"spoke", "--controller_ip", "c", "--", "--help=1"}), "--help"},
      {with({"natgw", "-h=1"}), "-h"},
      {with({"spoke", "--controller_ip", "c", "-h0"}), "-h"},
  };
  for (const auto& [args, flag] : elsewhere) {
    expectUsageError(parse(args), "wayscout: error: argument " + flag + ": expected no value\n",
                     flag);
  }
}

// No usage error shows a password, however it was placed.
TEST(FinderCommandLine, UsageErrorsShowNoPassword) {
  const std::string pw = "S3cretPw";
  // The cases cover the separate and the joined form, both sides of the subcommand, repeats, and
  // the "--" separator. Each one must end with status 2.
  const std::vector<std::pair<const char*, Args>> cases = {
      {"a separate argument after the empty joined form",
       with({"spoke", "--controller_ip", "c", "--controller_password=", pw, "--info"})},
      {"the option before the subcommand",
       with({"--controller_password", pw, "spoke", "--controller_ip", "c"})},
      {"the joined option before the subcommand",
       with({"--controller_password=" + pw, "spoke", "--controller_ip", "c"})},
      {"the joined option on natgw", with({"natgw", "--controller_password=" + pw})},
      {"the option given as its own value",
       with({"spoke", "--controller_ip", "c", "--controller_password", "--controller_password",
             pw})},
      {"an unexpected argument after the password",
       with({"spoke", "--controller_ip", "c", "--controller_password", pw, "extra"})},
      {"the password typed again after its joined form",
       with({"spoke", "--controller_ip", "c", "--controller_password=" + pw, pw})},
      {"the password typed again after its separate form",
       with({"spoke", "--controller_ip", "c", "--controller_password", pw, pw})},
      {"the password typed again after a flag with a value",
       with({"spoke", "--controller_ip", "c", "--controller_password=" + pw, "--info=" + pw})},
      {"the password after \"--\" after the option",
       with({"spoke", "--controller_ip", "c", "--controller_password", "--", pw})},
      {"the password after \"--\" after the empty joined option",
       with({"spoke", "--controller_ip", "c", "--controller_password=", "--", pw})},
      {"a password that is a flag's joined form",
       with({"spoke", "--controller_ip", "c", "--controller_password", "--info=" + pw})},
  };
  for (const auto& [name, args] : cases) {
    const Parsed p = parse(args);
    ASSERT_TRUE(std::holds_alternative<int>(p.result)) << name;
    EXPECT_EQ(std::get<int>(p.result), 2) << name;
    EXPECT_NE(p.err.find("wayscout: error: "), std::string::npos) << name << ": " << p.err;
    // out and err are searched together, so a leak on either stream fails the case.
    EXPECT_EQ((p.out + p.err).find(pw), std::string::npos) << name << ": " << p.err;
  }
}

// Wherever the parser takes a password from, the record shows the mask instead; so does it for
// a password that a repeated option replaced.
TEST(FinderCommandLine, RecordShowsNoPasswordThatTheParserTakes) {
  // password is the value the parser keeps. hidden lists every text the record must not contain,
  // including a value that a later repeat replaced.
  struct Case {
    const char* name;
    Args spokeArgs;
    std::string password;             // what the parser takes
    std::vector<std::string> hidden;  // what the record must not show
  };
  // In the last case the password is the empty text and nothing is hidden, so only the presence of
  // the mask and of the option name is checked. "--info" after the empty joined form is still read
  // as the flag.
  const std::vector<Case> cases = {
      {"separate", {"--controller_password", "pw-1"}, "pw-1", {"pw-1"}},
      {"joined", {"--controller_password=pw-1"}, "pw-1", {"pw-1"}},
      {"joined with an equals sign inside", {"--controller_password=a=b"}, "a=b", {"a=b"}},
      {"repeated",
       {"--controller_password", "pw-1", "--controller_password", "pw-2"},
       "pw-2",
       {"pw-1", "pw-2"}},
      {"repeated, joined first",
       {"--controller_password=pw-1", "--controller_password", "pw-2"},
       "pw-2",
       {"pw-1", "pw-2"}},
      {"repeated, joined last",
       {"--controller_password", "pw-1", "--controller_password=pw-2"},
       "pw-2",
       {"pw-1", "pw-2"}},
      {"a value that begins with a dash",
       {"--controller_password", "-x9"},
       "-x9",
       {"-x9"}},
      {"a joined value that names an option",
       {"--controller_password=--info"},
       "--info",
       {"--info"}},
      {"empty and joined", {"--controller_password=", "--info"}, "", {}},
  };
  for (const Case& c : cases) {
    Args args = with({"spoke", "--controller_ip", "c"});
    args.insert(args.end(), c.spokeArgs.begin(), c.spokeArgs.end());
    const Parsed p = parse(args);
    ASSERT_TRUE(std::holds_alternative<FinderArgs>(p.result)) << c.name << ": " << p.err;
    EXPECT_EQ(std::get<FinderArgs>(p.result).controller_password, c.password) << c.name;
    // The record is built from the same arguments that were parsed, so the two can be compared
    // case by case.
    const std::string record = commandLineText(args);
    // The option name itself stays in the record; only its value is masked.
    EXPECT_NE(record.find("--controller_password"), std::string::npos) << record;
    EXPECT_NE(record.find(kPasswordMask), std::string::npos) << c.name << ": " << record;
    // A plain substring search, so "a=b" or "-x9" showing anywhere in the record fails the case.
    for (const std::string& h : c.hidden)
      EXPECT_EQ(record.find(h), std::string::npos) << c.name << ": " << record;
  }
}

TEST(FinderCommandLine, RecordMasksThePasswordAndKeepsEverythingElse) {
  // The masking here goes by position, not by value. So "hunter2x" as the user stays visible, and
  // a second "--controller_password" given as the first one's value is masked, as is the argument
  // after it. An empty argument list gives just "wayscout".
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--vpc", "v", "spoke", "--controller_password", "hunter2", "--info"},
       "wayscout --vpc v spoke --controller_password ******** --info"},
      {{"spoke", "--controller_password=hunter2", "--controller_user", "hunter2x"},
       "wayscout spoke --controller_password=******** --controller_user hunter2x"},
      {{"spoke", "--controller_password="}, "wayscout spoke --controller_password=********"},
      {{"spoke", "--controller_password=", "--info"},
       "wayscout spoke --controller_password=******** --info"},
      {{"spoke", "--controller_password", "--controller_password", "hunter2"},
       "wayscout spoke --controller_password ******** ********"},
      {{"--backup_folder", "a b", "natgw"}, "wayscout --backup_folder a b natgw"},
      {{}, "wayscout"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(commandLineText(args), expected);
}

}  // namespace
