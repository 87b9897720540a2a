// The deployer's options record, read by the deployer and by the libraries it calls: one field
// per command-line option, named like the option without its dashes. Absent text options are
// nullopt; an empty value stays the empty text.
#pragma once

#include <optional>
#include <string>

struct DeployArgs {
  bool revert = false;
  bool dry_run = false;
  std::optional<std::string> account;
  std::optional<std::string> region;
  std::optional<std::string> private_subnet_id;
  std::optional<std::string> key_name;
  std::optional<std::string> s3_bucket;
  std::optional<std::string> assume_role;
  std::optional<std::string> profile;
  std::optional<std::string> ec2_role;
  std::string test_config;
  std::optional<std::string> output_test_config;
  std::optional<std::string> tag_resource;
  std::string instance_type = "t3.micro";
  std::string image = "al2023-ami-2023*";
  std::optional<std::string> workflow_account_role;
  std::string backup_folder;
  bool eip = false;
};
