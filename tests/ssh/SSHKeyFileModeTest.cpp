// test-platform: posix
// A private key file is readable and writable by its owner only (POSIX mode
// bits; on Windows the file takes the access list of its folder).

#include <gtest/gtest.h>

#include <filesystem>

#include "common/TempDir.h"
#include "ssh/keys/SSHKeys.h"

using namespace pellbox;

TEST(SSHKeyFile, PrivateKeyFileIsOwnerOnly) {
    TSSHKey key;
    ASSERT_EQ(key.Generate(kSSHKeyAlgorithmRSA, 1024), 0);
    pellbox::test::TempDir dir;
    ASSERT_EQ(key.SavePrivateKey(dir / "k.pem", ""), 0);
    const auto perms = std::filesystem::status(dir / "k.pem").permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}
