// The identity's end-to-end encryption key setup (workspace/encryption_key_setup.h) under the
// names the commands use.
#pragma once

#include "workspace/encryption_key_setup.h"

namespace vrelcli {

using workspace::EncryptionKeySetupOutput;
using workspace::EnsureLocalIdentityEncryptionKeyForDir;
using workspace::SetupOrRotateIdentityEncryptionKeyForDir;

}  // namespace vrelcli
