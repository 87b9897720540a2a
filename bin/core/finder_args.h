// The finder's options record: one field per command-line option, named like the option without
// its dashes, plus the chosen subcommand. Absent text options are nullopt; an empty value stays
// the empty text. The options of the subcommand "spoke" keep their defaults on other roads.
#pragma once

#include <optional>
#include <string>

struct FinderArgs {
  std::string vpc;
  std::optional<std::string> profile;
  std::string assume_role;
  std::string region;
  std::string output_test_config = "subnet.config";
  std::string backup_folder;
  std::optional<std::string> s3_bucket;
  // "spoke", "natgw", or nullopt when no subcommand was given.
  std::optional<std::string> subparser_name;
  std::optional<std::string> controller_ip;
  std::optional<std::string> controller_user;
  std::optional<std::string> controller_password;
  std::optional<std::string> spoke_gw_name;
  bool horizontal_scaling = false;
  bool info = false;
};
