// Private key files: the key of an existing key pair fetched from the parameter store, and the
// writer that every private key file of the deployer goes through.
#pragma once

#include <string>

#include "bin/core/deploy_args.h"
#include "sdk/client.h"

// Writes `text` as the whole content of the file at `path`, readable and writable by its owner
// only from the moment the file exists: a new file is created with mode 0600, an existing one is
// emptied and given mode 0600 before a byte is written. A symbolic link at `path` is not
// followed: the call fails and the link's target stays untouched; so does anything at `path` that
// is not a regular file (a FIFO, a device). No folder is created.
// Throws std::system_error naming the path (never the text) when the file cannot be opened or
// written.
void writePrivateKeyFile(const std::string& path, const std::string& text);

// Reads the parameter `pemkey` (decrypted) through `ssm_client` and writes its value, unchanged,
// to the file named by `args.key_name` relative to the working directory (see
// writePrivateKeyFile). Logs "- Download pem key <pemkey> from SSM" first; nothing else.
// Catches nothing: a failed request (no file is touched), a reply without the value, a missing
// key name and a file that cannot be written reach the caller. Dry run changes nothing here.
void getPemKeyFromSSM(sdk::Client& ssm_client, const std::string& pemkey, const DeployArgs& args);
