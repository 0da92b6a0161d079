/*
 * Checks the application context built from the embedded interface files and a site address:
 * identity, package details, packaging settings, permissions and addon settings. Many values are
 * compared with literals, so a new version, icon or granted command must be entered here too. The
 * last test builds no context: it takes the updater key from the build settings and decodes it
 * layer by layer with libsodium.
 */
#include "config/app_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cinttypes>
#include <cstdio>

#include "config/build_settings.hpp"
#include "config/site_address.hpp"

namespace {

velmo::AppContext default_context() {
  return velmo::build_context(velmo::embedded_interface_files(),
                              velmo::parse_site_address("https://velmo.app").value());
}

TEST(AppContext, IdentityAndPackageDetails) {
  const velmo::AppContext context = default_context();
  EXPECT_EQ(context.config.product_name, "Вельмо");
  EXPECT_EQ(context.config.executable_name, "Velmo");
  EXPECT_EQ(context.config.version, "0.1.39");
  EXPECT_EQ(context.config.identifier, velmo::build_settings().bundle_identifier);
  EXPECT_FALSE(context.config.identifier.empty());

  const velmo::PackageDetails& package = context.package;
  EXPECT_EQ(package.name, "Вельмо");
  EXPECT_EQ(package.version.major, 0u);
  EXPECT_EQ(package.version.minor, 1u);
  EXPECT_EQ(package.version.patch, 39u);
  EXPECT_EQ(package.version.pre_release, "");
  EXPECT_EQ(package.version.build, "");
  // The numeric parts must join into the same text that the config carries.
  EXPECT_EQ(package.version.text(), context.config.version);
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "Вельмо — все нейросети в одном окне");
  EXPECT_EQ(package.package_name, "velmo-desktop");
}

TEST(AppContext, DevelopmentAndPackagingSettings) {
  const velmo::AppContext context = default_context();
  EXPECT_EQ(context.config.dev_server_url, "http://localhost:1420/");
  EXPECT_TRUE(velmo::parse_site_address(context.config.dev_server_url).has_value());
  EXPECT_EQ(context.config.interface_folder, "../dist");
  EXPECT_EQ(context.config.icon_files,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.height, 32u);
  // 32 x 32 pixels of four bytes each make 4096.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
}

TEST(AppContext, AssemblesTheInterfaceAndItsPermissions) {
  const velmo::AppContext context = default_context();
  EXPECT_TRUE(context.interface_files.get("/index.html").has_value());
  EXPECT_TRUE(context.interface_files.get("/quick.html").has_value());
  EXPECT_EQ(context.permissions.granted_commands.size(), 99u);
}

TEST(AppContext, DeepLinkAndUpdaterSettings) {
  // An address with a port and a path shows what the endpoint takes from it: scheme, host and port
  // stay, while /x gives way to /desktop/latest.json.
  const velmo::AppContext context = velmo::build_context(velmo::embedded_interface_files(),
                                                         velmo::parse_site_address("http://127.0.0.1:4321/x").value());
  const auto& addons = context.config.addon_settings;
  ASSERT_EQ(addons.size(), 2u);
  EXPECT_EQ(*addons.at("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["velmo"]}})"));

  const nlohmann::json& updater = *addons.at("updater");
  EXPECT_EQ(updater.size(), 3u);
  EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({"http://127.0.0.1:4321/desktop/latest.json"}));
  EXPECT_EQ(updater.at("windows"), nlohmann::json::parse(R"({"installMode":"passive"})"));
  EXPECT_EQ(updater.at("pubkey"), std::string(velmo::build_settings().updater_public_key));
}

// Decodes padded standard Base64, or returns an empty vector on failure. The buffer is as long as
// the text, which is enough because four characters give at most three bytes, and is then cut to
// the length written.
std::vector<unsigned char> from_base64(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(length);
  return out;
}

// The key is Base64 of "untrusted comment: minisign public key <ID>\n<Base64 of "Ed", the id and
// the Ed25519 key>\n": the updater can only check signatures against such a text.
TEST(AppContext, TheUpdaterKeyIsAMinisignPublicKey) {
  // sodium_init returns 1 when the library is already initialised, so both 0 and 1 pass.
  ASSERT_EQ(sodium_init() >= 0, true);
  const std::string_view setting = velmo::build_settings().updater_public_key;
  // The text inside has 55 characters of comment, 56 of key and two line feeds, 113 bytes in all,
  // which Base64 turns into 38 groups of four.
  EXPECT_EQ(setting.size(), 152u);
  const std::vector<unsigned char> decoded = from_base64(setting);
  const std::string text(decoded.begin(), decoded.end());
  const std::size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string comment = text.substr(0, newline);
  std::string key_line = text.substr(newline + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  // from_base64 skips no characters, so the closing line feed would make the decoding fail.
  key_line.pop_back();

  const std::vector<unsigned char> key = from_base64(key_line);
  // Two bytes of "Ed", eight of id and 32 of key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  std::uint64_t id = 0;
  // The id is stored with its lowest byte first, so the loop runs from byte 9 down to 2; bytes 01
  // 00 00 00 00 00 00 00 would print as 0000000000000001.
  for (int i = 9; i >= 2; --i) id = (id << 8) | key[i];
  char expected_comment[64];
  std::snprintf(expected_comment, sizeof expected_comment, "untrusted comment: minisign public key %016" PRIX64, id);
  EXPECT_EQ(comment, expected_comment);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(key.data() + 10), 1);
}

}  // namespace
