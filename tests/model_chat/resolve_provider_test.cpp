// Resolving a provider id: the service's own models with the session, or a stored provider.
#include "model_chat/resolve_provider.hpp"

#include "api/api.hpp"
#include "credentials/credentials.hpp"
#include "credentials/memory_secret_store.hpp"
#include "providers/providers.hpp"
#include "session/session.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using velmo::testing::TempDir;

// Members are initialised in the order they are declared, and each one uses those above it: the
// credentials need the directory and the secret store, the session and the providers need the
// credentials. Reordering them would hand over objects not yet constructed.
class ResolveProvider : public ::testing::Test {
 protected:
  static std::shared_ptr<Api> api(std::string_view site) {
    SiteAddress unparsed;
    unparsed.url = std::string(site);
    // A site that does not parse still yields an Api, holding only the raw text as its url, so
    // that a test can reach the bad address branch of resolve_provider.
    SiteAddress address = parse_site_address(site).value_or(unparsed);
    return std::make_shared<Api>(address, http::Client::create(http::default_client_settings("test")).value());
  }
  // Only builds the record; it can be resolved once save_providers has written it to the file.
  Provider stored(std::string id, std::string name, std::string base, bool enabled = true) {
    Provider p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.format = "anthropic";
    p.base_url = std::move(base);
    p.enabled = enabled;
    return p;
  }

  TempDir m_dir;
  std::shared_ptr<MemorySecretStore> m_secrets = std::make_shared<MemorySecretStore>();
  std::shared_ptr<Credentials> m_credentials = std::make_shared<Credentials>(m_dir.path(), m_secrets);
  Session m_session{m_credentials};
  std::shared_ptr<Api> m_api = api("https://velmo.app");
  Providers m_providers{JsonFile{m_dir / "providers.json", false}, m_credentials};
};

TEST_F(ResolveProvider, TheServiceNeedsTheSessionAndTakesItsCookieAndOrigin) {
  // No token has been set yet, so the service is refused before any address or header is made.
  EXPECT_EQ(resolve_provider(m_session, *m_api, m_providers, "velmo"),
            fail("Войдите в аккаунт Вельмо — «Войти» внизу слева"));
  // The service's id is matched exactly. Another case or a leading blank makes it an ordinary id,
  // which is not found because no providers are stored here.
  for (std::string_view id : {"Velmo", " velmo"})
    EXPECT_EQ(resolve_provider(m_session, *m_api, m_providers, id), fail("провайдер не найден — возможно, его удалили"))
        << id;

  *m_session.token.lock() = "token-of-twenty-bytes";
  auto resolved = resolve_provider(m_session, *m_api, m_providers, "velmo");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->address.text, "https://velmo.app/api/app/messages");
  EXPECT_EQ(resolved->format, ProviderFormat::anthropic);
  // True for this address, which already ends in the messages path; the stored base address in the
  // next test gives false.
  EXPECT_TRUE(resolved->complete);
  // The session travels in the Cookie header, so there is no API key to send.
  EXPECT_EQ(resolved->key, std::nullopt);
  ASSERT_EQ(resolved->headers.size(), 2u);
  EXPECT_EQ(resolved->headers[0].name, "Cookie");
  EXPECT_EQ(resolved->headers[0].value, "qvx_session=token-of-twenty-bytes");
  // The value contains the session token, hence the secret mark.
  EXPECT_TRUE(resolved->headers[0].secret);
  EXPECT_EQ(resolved->headers[1].name, "Origin");
  EXPECT_EQ(resolved->headers[1].value, "https://velmo.app");
  EXPECT_EQ(resolved->login_token, "token-of-twenty-bytes");

  *m_session.token.lock() = "token-with\r\nSet: x";
  // A line break in the token would end the Cookie header and begin another one, so such a token
  // is refused instead of being sent.
  EXPECT_EQ(resolve_provider(m_session, *m_api, m_providers, "velmo"), fail("повреждена сессия входа — войдите снова"));
  *m_session.token.lock() = "token-of-twenty-bytes";
  // The good token is back in place, so the failure can only come from the site's address.
  EXPECT_EQ(resolve_provider(m_session, *api("not a site"), m_providers, "velmo"), fail("неверный адрес сайта"));
}

TEST_F(ResolveProvider, AStoredProviderResolvesToItsCheckedAddressAndKey) {
  Provider bad_format = stored("odd", "Odd", "https://odd.example");
  bad_format.format = "other";
  // Saving accepts the unknown format and the ftp address; they are refused only when resolved.
  ASSERT_TRUE(save_providers(m_providers.file, {stored("gw", "Шлюз", "https://gw.example/anthropic/#top"),
                                                stored("local", "Local", "http://127.0.0.1:8080/v1"),
                                                stored("off", "Выключенный", "https://off.example", false), bad_format,
                                                stored("ftp", "Ftp", "ftp://x.example")}));
  // "local" gets no key on purpose, while "off" has one, so its refusal below is due to the switch
  // alone.
  m_secrets->set_item(secrets_to_json(Secrets{std::nullopt, {{"gw", "gw-key"}, {"off", "off-key"}}, std::nullopt}));

  auto gateway = resolve_provider(m_session, *m_api, m_providers, "gw");
  ASSERT_TRUE(gateway) << gateway.error();
  // The fragment "#top" and the trailing slash are both dropped from the stored address.
  EXPECT_EQ(gateway->address.text, "https://gw.example/anthropic");
  EXPECT_EQ(gateway->format, ProviderFormat::anthropic);
  EXPECT_FALSE(gateway->complete);
  EXPECT_EQ(gateway->key, "gw-key");
  EXPECT_TRUE(gateway->headers.empty());
  EXPECT_EQ(gateway->login_token, std::nullopt);

  auto local = resolve_provider(m_session, *m_api, m_providers, "local");
  ASSERT_TRUE(local) << local.error();
  // A missing key is not an error: the provider resolves without one, here over plain http on the
  // loopback address.
  EXPECT_EQ(local->key, std::nullopt);

  EXPECT_EQ(resolve_provider(m_session, *m_api, m_providers, "off"),
            fail("провайдер «Выключенный» выключен — включите его в настройках"));
  EXPECT_EQ(resolve_provider(m_session, *m_api, m_providers, "odd"), fail("формат API — openai или anthropic"));
  EXPECT_EQ(resolve_provider(m_session, *m_api, m_providers, "ftp"),
            fail("адрес API должен начинаться с https:// или http://"));
  // Comes last because reads of the store fail from here on. "gw" resolved above and now fails, so
  // an unreadable store is reported and not mistaken for a missing key.
  m_secrets->fail_reads("заперто");
  EXPECT_EQ(resolve_provider(m_session, *m_api, m_providers, "gw"), fail("не удалось прочитать velmo-test: заперто"));
}

}  // namespace
}  // namespace velmo
