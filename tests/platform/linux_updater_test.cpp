// The Linux updater against a fake release site, with keys and signatures made by the real
// minisign tool.
#include "platform/linux_updater.hpp"

#include "support/temp_dir.hpp"
#include "support/update_site.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;
using testing::SigningKey;
using testing::UpdateSite;

// Drives the updater against a fake release site, with a small program file in a temporary folder
// as the thing to be replaced. The fixture makes two signing keys but gives the updater only the
// first, so packages signed with the second must be refused. Tests build a package with
// signed_package, publish it, and go through check, download and install in that order, on a new
// updater for each call. The package bytes stay in the fixture between these steps for publishing
// and comparing. Signature checks, installation and restart arguments are also tested directly.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = SigningKey::make(dir.path(), "release");
    other_key = SigningKey::make(dir.path(), "other");
    executable = dir / "velmo";
    // Known contents and the unusual mode 0751 let the tests tell a replaced program from an
    // untouched one and see that the mode survives an install.
    testing::write_whole_file(executable, "old program\n");
    ::chmod(executable.c_str(), 0751);
  }

  // The package of `program` for `version`, signed with `signer` and `comment`.
  std::string signed_package(const std::string& program, const SigningKey& signer, const std::string& comment,
                             bool legacy = false) {
    package = testing::gzip_bytes(program);
    // The tool signs a file on disk, so the gzip bytes are written out first. The same bytes stay
    // in `package` for the caller to publish or damage, and the next call overwrites both.
    fs::path file = dir / "package.gz";
    testing::write_whole_file(file, package);
    return signer.sign(file, comment, legacy);
  }

  // The default of 0.1.39 makes 0.1.40 an update. The text must be a valid semantic version, since
  // the parsed result is used unchecked.
  std::shared_ptr<Updater> updater(const std::string& current = "0.1.39") {
    LinuxUpdaterSettings settings;
    settings.endpoint = site.endpoint();
    settings.public_key = key.parsed();
    settings.current = *parse_semantic_version(current);
    settings.platform = updater_platform();
    settings.executable = executable;
    settings.arguments = {executable.string(), "--hidden", "velmo://x"};
    auto made = make_linux_updater(std::move(settings));
    EXPECT_TRUE(made);
    return *made;
  }

  velmo::testing::TempDir dir;
  SigningKey key, other_key;
  fs::path executable;
  std::string package;
  UpdateSite site;
};

TEST_F(UpdaterTest, SignaturesAgreeWithTheMinisignTool) {
  struct Case {
    const char* name;
    bool legacy;
    bool other_signer;
    bool flip_byte;
    bool forge_comment;
    bool valid;
  };
  const Case cases[] = {
      {"prehashed", false, false, false, false, true},
      {"legacy", true, false, false, false, true},
      {"byte flipped", false, false, true, false, false},
      {"legacy, byte flipped", true, false, true, false, false},
      {"other key", false, true, false, false, false},
      {"trusted comment changed", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    std::string signature = signed_package("program", c.other_signer ? other_key : key, "velmo 0.1.40 linux-x86_64",
                                           c.legacy);
    // One bit changes after signing and the length stays the same, so only a check of the contents
    // can notice it.
    if (c.flip_byte) package[package.size() / 2] ^= 0x01;
    if (c.forge_comment) {
      // Six characters replace six others, so the signature text keeps its shape and differs from
      // the signed one only in the trusted comment.
      auto at = signature.find("0.1.40");
      signature.replace(at, 6, "0.1.99");
    }
    // The tool must judge the bytes as they are after the damage, while package.gz still holds
    // them as signed.
    fs::path file = dir / "checked.gz";
    testing::write_whole_file(file, package);
    auto verified = verify_minisign(key.parsed(), package, signature);
    EXPECT_EQ(verified.has_value(), c.valid) << c.name << ": " << (verified ? *verified : verified.error());
    EXPECT_EQ(key.tool_verifies(file, signature), c.valid) << c.name;
    if (verified) {
      EXPECT_EQ(*verified, "velmo 0.1.40 linux-x86_64");
    }
  }
}

TEST_F(UpdaterTest, ChecksTheManifestByVersionOrder) {
  std::string signature = signed_package("program", key, "velmo 0.1.40 linux-x86_64");
  struct Case {
    const char* published;
    bool newer;
  };
  // The current version is 0.1.39. The minor number puts 0.2.0-beta.1 above it in spite of the
  // pre-release tag, 0.1.39-rc.1 comes before its own release, and build metadata does not count
  // in the order.
  for (Case c : {Case{"0.1.40", true}, Case{"0.2.0-beta.1", true}, Case{"0.1.39", false}, Case{"0.1.38", false},
                 Case{"0.1.39-rc.1", false}, Case{"0.1.39+build.2", false}}) {
    site.publish(c.published, package, signature);
    auto found = updater()->check();
    ASSERT_TRUE(found) << c.published << ": " << found.error();
    // The outer result says whether the check worked, the inner optional whether there is an
    // update, so an older version is a success with nothing in it.
    EXPECT_EQ(found->has_value(), c.newer) << c.published;
    if (*found) {
      EXPECT_EQ((*found)->version, c.published);
      EXPECT_EQ((*found)->notes, "Исправления");
      EXPECT_EQ((*found)->url, site.package_url());
    }
  }
  // Without a patch number this is not a semantic version, and the check must fail instead of
  // reporting no update.
  site.set_manifest({{"version", "1.0"}});
  EXPECT_FALSE(updater()->check());
  site.set_manifest({{"version", "1.0.0"}, {"platforms", nlohmann::json::object()}});
  auto missing = updater()->check();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(updater_platform()), std::string::npos) << missing.error();
}

TEST_F(UpdaterTest, DownloadsAndInstallsOnlyASignedPackageOfTheManifestsVersion) {
  std::string program(300000, 'x');
  // The bytes run 0, 138, 25, 163 and so on with a period of 251, so a block displaced by anything
  // but a multiple of 251 would show in the final comparison.
  for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7919 % 251);
  site.publish("0.1.40", {}, {});
  auto update = *updater()->check();
  ASSERT_TRUE(update);

  // A package signed as another version (an older release replayed) is refused.
  update->signature = signed_package(program, key, "velmo 0.1.20 linux-x86_64");
  site.publish("0.1.40", package, update->signature);
  // The signature itself is good for this key; the refusal rests on the trusted comment, which
  // says 0.1.20 where the manifest says 0.1.40.
  auto replayed = updater()->download(*update, {}, {});
  ASSERT_FALSE(replayed);
  EXPECT_NE(replayed.error().find("0.1.20"), std::string::npos) << replayed.error();

  update->signature = signed_package(program, key, "velmo 0.1.40 " + updater_platform());
  site.publish("0.1.40", package, update->signature);
  std::size_t received = 0;
  bool finished = false;
  auto downloaded = updater()->download(
      *update,
      [&](std::size_t length, std::optional<std::uint64_t> total) {
        // Each call reports the length of one piece, not a running sum, so the pieces must add up
        // to the package size.
        received += length;
        EXPECT_EQ(total, package.size());
      },
      [&] { finished = true; });
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(*downloaded, package);
  EXPECT_EQ(received, package.size());
  EXPECT_TRUE(finished);

  ASSERT_TRUE(updater()->install(*update, *downloaded));
  // The download returned the package still compressed and install unpacked it, hence the
  // comparison with `program` and not `package`.
  EXPECT_EQ(testing::read_whole_file(executable), program);
  struct stat st {};
  ASSERT_EQ(::stat(executable.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(UpdaterTest, ABrokenPackageLeavesTheProgramAndTheFolderAsTheyWere) {
  auto before = std::vector<fs::path>(fs::directory_iterator(dir.path()), fs::directory_iterator());
  std::string gz = testing::gzip_bytes("new program");
  // The damage is a missing gzip header, a stream cut halfway, and extra bytes after a whole
  // stream. The last one unpacks without trouble, so it is refused only if the bytes after the
  // stream are looked at too.
  for (std::string broken : {std::string("not gzip at all"), gz.substr(0, gz.size() / 2), gz + "trailing"}) {
    EXPECT_FALSE(install_program(executable, broken));
    EXPECT_EQ(testing::read_whole_file(executable), "old program\n");
    auto after = std::vector<fs::path>(fs::directory_iterator(dir.path()), fs::directory_iterator());
    // An unchanged number of entries shows that a failed install leaves no temporary file behind.
    EXPECT_EQ(after.size(), before.size());
  }
  auto missing = install_program(dir / "nowhere" / "velmo", gz);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

TEST(RestartArguments, DropTheHiddenFlagOnly) {
  // Only the exact text is dropped, so --hidden=1 stays. The first element is the program itself
  // and is kept even when it reads --hidden.
  EXPECT_EQ(restart_arguments({"/opt/velmo", "--hidden", "velmo://a", "--hidden=1"}),
            (std::vector<std::string>{"/opt/velmo", "velmo://a", "--hidden=1"}));
  EXPECT_EQ(restart_arguments({"--hidden"}), (std::vector<std::string>{"--hidden"}));
}

}  // namespace
}  // namespace velmo::platform
