// Base addresses, endpoints, key headers, local hosts and transport error texts.
#include "providers/endpoints.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

// Checks the rules for provider addresses and API keys with tables of inputs and expected results.
// An address goes through validate_api_base, which gives a normalised form or a message for the
// user; endpoint_url turns that form into the request address, and provider_headers builds the
// headers that carry the key or refuses to. The other tests cover which hosts count as local,
// which may receive a key, when two addresses may share one, and how transport errors are worded.
constexpr auto openai = ProviderFormat::openai;
constexpr auto anthropic = ProviderFormat::anthropic;

// For addresses that are expected to parse. A failure is recorded but an empty Url comes back, so
// the rest of a table still runs.
Url url(std::string_view text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Url{});
}

TEST(ValidateApiBase, NormalisesOrGivesTheFirstFailingCheck) {
  struct Case {
    std::string_view text;
    Result<std::string> expected;
  };
  const std::string not_a_link = "адрес API не похож на ссылку — нужен вид https://api.example.com/v1";
  const std::string scheme = "адрес API должен начинаться с https:// или http://";
  const std::string login = "в адресе API не должно быть логина и пароля — ключ вводится отдельно";
  for (const Case& c : std::initializer_list<Case>{
           {" \u00A0https://h/v1/ \n", "https://h/v1"},
           {"https://H/v1///?x=1#frag", "https://h/v1?x=1"},
           {"https://h", "https://h/"},
           {"http://h:8080///", "http://h:8080/"},
           {"http://@h/v1", "http://h/v1"},
           {"http://", fail(not_a_link)},
           {"h/v1", fail(not_a_link)},
           {"ftp://h/v1", fail(scheme)},
           {"mailto:a@b.c", fail(scheme)},
           {"http://user:pass@h/v1", fail(login)},
           {"https://user@h/v1", fail(login)},
           {"https://:pass@h/v1", fail(login)},
       }) {
    auto checked = validate_api_base(openai, c.text);
    // The test must stop on a mismatch, because the branches below look only at `checked` before
    // they read the matching side of `expected`.
    ASSERT_EQ(checked.has_value(), c.expected.has_value()) << c.text;
    if (checked) {
      EXPECT_EQ(checked->text, *c.expected) << c.text;
    } else {
      EXPECT_EQ(checked.error(), c.expected.error()) << c.text;
    }
  }
}

TEST(EndpointUrl, AddsTheFormatsPathsBeforeTheQuery) {
  struct Case {
    std::string_view base;
    std::string_view openai, anthropic;
  };
  for (const Case& c : std::initializer_list<Case>{
           {" https://h/v1/ ", "https://h/v1/chat/completions", "https://h/v1/messages"},
           {"https://h/api/v1?x=1", "https://h/api/v1/chat/completions?x=1", "https://h/api/v1/messages?x=1"},
           {"https://h/anthropic?x=1", "https://h/anthropic/chat/completions?x=1",
            "https://h/anthropic/v1/messages?x=1"},
           {"https://h/xv1", "https://h/xv1/chat/completions", "https://h/xv1/v1/messages"},
           {"http://[::1]:8080", "http://[::1]:8080/chat/completions", "http://[::1]:8080/v1/messages"},
       }) {
    auto base = validate_api_base(openai, c.base);
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(endpoint_url(*base, openai, false).text, c.openai);
    EXPECT_EQ(endpoint_url(*base, anthropic, false).text, c.anthropic);
  }
  const Url service = url("https://velmo.app/api/app/messages");
  // With the last argument true the address counts as complete and nothing is added to its path.
  EXPECT_EQ(endpoint_url(service, anthropic, true).text, service.text);
}

TEST(ProviderHeaders, PerFormatHostAndKey) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view address;
    ProviderFormat format;
    std::optional<std::string> key;
    Result<Headers> expected;
  };
  const std::string bad_key = "ключ API — латинские буквы, цифры и знаки, без пробелов и переводов строк";
  const Headers version{{"anthropic-version", "2023-06-01"}};
  // A blank key counts as no key, and blanks around a key are trimmed. In the Anthropic format
  // api.anthropic.com gets the key in x-api-key alone, while another host such as gw.example gets
  // it in Authorization as well. Plain http to gw.example passes without a key and is refused with
  // one.
  for (const Case& c : std::initializer_list<Case>{
           {"https://h/v1", openai, std::nullopt, Headers{}},
           {"https://h/v1", openai, "  ", Headers{}},
           {"https://h/v1", openai, " sk-1 ", Headers{{"Authorization", "Bearer sk-1"}}},
           {"https://h/v1", anthropic, std::nullopt, version},
           {"https://api.anthropic.com", anthropic, "k-1", Headers{version[0], {"x-api-key", "k-1"}}},
           {"https://gw.example/anthropic", anthropic, "k-1",
            Headers{version[0], {"x-api-key", "k-1"}, {"Authorization", "Bearer k-1"}}},
           {"http://127.0.0.1:11434/v1", openai, "k-1", Headers{{"Authorization", "Bearer k-1"}}},
           {"http://gw.example/v1", openai, std::nullopt, Headers{}},
           {"http://gw.example/v1", openai, "k-1", fail(std::string(insecure_key_message))},
           {"http://gw.example/v1", anthropic, "k-1", fail(std::string(insecure_key_message))},
           {"https://h/v1", openai, "a b", fail(bad_key)},
           {"https://h/v1", anthropic, "ключ", fail(bad_key)},
       }) {
    auto headers = provider_headers(url(c.address), c.format, c.key);
    ASSERT_EQ(headers.has_value(), c.expected.has_value()) << c.address << " " << c.key.value_or("-");
    if (!headers) {
      EXPECT_EQ(headers.error(), c.expected.error());
      continue;
    }
    Headers got;
    for (const http::Header& header : *headers) {
      got.emplace_back(header.name, header.value);
      // Apart from the version, the headers in this table carry the key, so exactly those must be
      // marked secret.
      EXPECT_EQ(header.secret, header.name != "anthropic-version") << header.name;
    }
    // The vectors compare element by element, so the order of the headers is checked too.
    EXPECT_EQ(got, *c.expected) << c.address;
  }
  // A header value may hold a tab but not the control character 0x7F.
  EXPECT_EQ(api_key_header_value("x-api-key", "a\x7F"), fail("ключ API содержит недопустимые символы"));
  EXPECT_TRUE(api_key_header_value("x-api-key", "a\tb"));
  // The longest accepted key has 4096 characters. An empty one is refused here, so a caller for
  // whom blank means no key must sort that out before this check.
  EXPECT_TRUE(check_api_key(std::string(4096, 'k')));
  EXPECT_FALSE(check_api_key(std::string(4097, 'k')));
  EXPECT_FALSE(check_api_key(""));
}

TEST(IsLocalHost, NamesAndPrivateRanges) {
  for (std::string_view local :
       {"http://LOCALHOST:8080", "http://a.local", "http://x.localhost", "http://[::1]:8080", "http://10.1.2.3",
        "http://127.9.9.9", "http://172.16.0.1", "http://172.31.255.255", "http://192.168.0.10", "http://169.254.1.1",
        "http://[fd00::1]", "http://[fe80::1%25eth0]"})
    EXPECT_TRUE(is_local_host(url(local))) << local;
  for (std::string_view remote : {"http://0.0.0.0", "http://172.32.0.1", "http://172.15.0.1", "http://8.8.8.8",
                                  "http://[::ffff:127.0.0.1]", "http://[2001:db8::1]", "http://localhost.example",
                                  "http://local", "http://10.1.2.3.example", "mailto:a@localhost"})
    EXPECT_FALSE(is_local_host(url(remote))) << remote;
}

TEST(KeyMayGoTo, PlainHttpOnlyToLoopbackAndLocalAddresses) {
  // With https the host does not matter. Plain http needs a localhost name, a loopback address or
  // a private address.
  for (std::string_view trusted : {"https://a.local/v1", "https://api.example", "http://LOCALHOST:8080",
                                   "http://x.localhost", "http://127.0.0.1:11434", "http://[::1]:8080",
                                   "http://192.168.1.5:11434", "http://10.1.2.3", "http://[fd00::1]"})
    EXPECT_TRUE(key_may_go_to(url(trusted))) << trusted;
  // Whoever on the network answers for a ".local" name would get the key.
  for (std::string_view refused : {"http://a.local", "http://GPU-BOX.LOCAL:11434", "http://gw.example",
                                   "http://localhost.example", "http://0.0.0.0", "http://8.8.8.8"})
    EXPECT_FALSE(key_may_go_to(url(refused))) << refused;
  // provider_headers must follow this stricter rule and not is_local_host, which accepts .local
  // names.
  auto headers = provider_headers(url("http://box.local:11434/v1"), openai, "k-1");
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error(), insecure_key_message);
}

TEST(SameKeyAddress, AnotherSchemeHostOrPortIsANewAddress) {
  struct Case {
    std::string_view saved;
    std::string_view given;
    bool same;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://api.example/v1", "https://api.example/v2/", true},
           {"https://API.example/v1", " https://api.example:443 ", true},
           {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8081/v1", false},
           {"http://api.example/v1", "https://api.example/v1", false},
           {"https://api.example/v1", "https://api.example.evil/v1", false},
           {"https://api.example/v1", "not a link", false},
       })
    EXPECT_EQ(same_key_address(c.saved, c.given), c.same) << c.saved << " → " << c.given;
}

TEST(DescribeRequestError, NamesTheHostWithItsPort) {
  using http::ErrorKind;
  struct Case {
    std::string_view address;
    http::Error error;
    std::string text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://127.0.0.1:9/v1",
            {ErrorKind::Connect, "Failed to connect", "Connection refused"},
            "нет связи с 127.0.0.1:9 (Connection refused) — проверьте, что программа с моделями запущена"},
           {"https://api.example/v1",
            {ErrorKind::Connect, "Could not resolve host: api.example", ""},
            "нет связи с api.example (Could not resolve host: api.example)"},
           {"https://api.example:443/v1",
            {ErrorKind::Timeout, "Connection timed out", "Connection timed out"},
            "api.example не ответил вовремя"},
           {"http://localhost:8080/v1",
            {ErrorKind::ConnectTimeout, "Failed to connect after 20001 ms", "Failed to connect after 20001 ms"},
            "localhost:8080 не ответил вовремя"},
           {"http://[::1]:8080",
            {ErrorKind::Other, "Recv failure", "Connection reset by peer"},
            "ошибка связи с [::1]:8080: Connection reset by peer"},
       }) {
    EXPECT_EQ(describe_request_error(url(c.address), c.error), c.text);
  }
}

}  // namespace
}  // namespace velmo
