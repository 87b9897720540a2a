#include "bin/wayscout/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

const Args kMain = {"--vpc", "vpc-1", "--assume_role", "arn:role", "--region", "us-east-1",
                    "--backup_folder", "backup"};

Args with(Args tail) {
  Args all = kMain;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

struct Parsed {
  std::variant<FinderArgs, int> result;
  std::string out, err;
};

Parsed parse(const Args& args) {
  std::ostringstream out, err;
  auto result = parseFinderArgs(args, out, err);
  return {result, out.str(), err.str()};
}

struct UsageCase {
  const char* name;
  Args args;
  const char* errorPart;  // in the error line
};

TEST(FinderCommandLine, UsageErrorsEndWithStatus2AndSayWhy) {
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
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<int>(p.result)) << c.name;
    EXPECT_EQ(std::get<int>(p.result), 2) << c.name;
    EXPECT_NE(p.err.find("wayscout: error: "), std::string::npos) << c.name << ": " << p.err;
    EXPECT_NE(p.err.find(c.errorPart), std::string::npos) << c.name << ": " << p.err;
    EXPECT_EQ(p.out, "") << c.name;
  }
}

TEST(FinderCommandLine, HelpShowsTheDescriptionAndHelpTextsAndEndsWithStatus0) {
  const Parsed main = parse({"--help"});
  ASSERT_EQ(std::get<int>(main.result), 0);
  for (const char* text : {"find subnet with spoke gw inside", "AWS VPC ID", "AWS Credentials Profile Name",
                           "AWS IAM role ARN to assume", "AWS Region",
                           "specify output test config file name", "specify backup folder",
                           "s3 bucket name", "search subnet with spoke", "search subnet with natgw"}) {
    EXPECT_NE(main.out.find(text), std::string::npos) << text << "\n" << main.out;
  }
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
  EXPECT_EQ(a.controller_ip, std::nullopt);
  EXPECT_EQ(a.controller_password, std::nullopt);
  EXPECT_EQ(a.spoke_gw_name, std::nullopt);
  EXPECT_FALSE(a.horizontal_scaling);
  EXPECT_FALSE(a.info);
}

TEST(FinderCommandLine, SpokeRunTakesItsSixOptions) {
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
  EXPECT_EQ(a.output_test_config, "subnet.config");
  EXPECT_EQ(a.profile, std::nullopt);
}

TEST(FinderCommandLine, RecordMasksThePasswordAndKeepsEverythingElse) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--vpc", "v", "spoke", "--controller_password", "hunter2", "--info"},
       "wayscout --vpc v spoke --controller_password ******** --info"},
      {{"spoke", "--controller_password=hunter2", "--controller_user", "hunter2x"},
       "wayscout spoke --controller_password=******** --controller_user hunter2x"},
      {{"spoke", "--controller_password="}, "wayscout spoke --controller_password=********"},
      {{"--backup_folder", "a b", "natgw"}, "wayscout --backup_folder a b natgw"},
      {{}, "wayscout"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(commandLineText(args), expected);
}

}  // namespace
