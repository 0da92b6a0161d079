// The credentials item in the desktop's Secret Service, through libsecret. Items carry a schema
// of our own and three attributes: the application, the data directory and the item's kind
// ("record", or "broken-<seconds>" for data kept aside), so each data directory has its own
// record and a kept-aside copy is never found by the record's lookup.
#include "credentials/secret_store.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace velmo {
namespace {

const SecretSchema* credentials_schema() {
  static const SecretSchema schema = {
      "org.velmo.Credentials",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"data-dir", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kApplication = "velmo";
constexpr const char* kRecordKind = "record";

// Takes the error's text and frees it. libsecret's texts describe the service, never the data.
std::string take_error(GError* error, const char* fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  g_error_free(error);
  return text;
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(const std::filesystem::path& data_dir)
      : m_data_dir(utf8_lossy(data_dir.native())),
        m_label(fmt::format("учётные данные Вельмо ({})", m_data_dir)) {}

  const std::string& label() const override { return m_label; }

  Result<std::optional<std::string>> read() override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(credentials_schema(), nullptr, &error, "application",
                                                            kApplication, "data-dir", m_data_dir.c_str(), "kind",
                                                            kRecordKind, nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      return fail(take_error(error, "служба секретов не ответила"));
    }
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string data(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(data));
  }

  Status write(std::string_view data) override { return store(m_label, kRecordKind, data, "application/json"); }

  Status set_aside(std::string_view data, std::string_view suffix) override {
    std::string label = m_label + std::string(suffix);
    std::string kind(suffix.starts_with('.') ? suffix.substr(1) : suffix);
    return store(label, kind, data, "application/octet-stream");
  }

 private:
  Status store(const std::string& label, const std::string& kind, std::string_view data, const char* content_type) {
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), content_type);
    GError* error = nullptr;
    gboolean stored = secret_password_store_binary_sync(credentials_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                        value, nullptr, &error, "application", kApplication,
                                                        "data-dir", m_data_dir.c_str(), "kind", kind.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || error) return fail(take_error(error, "служба секретов не сохранила запись"));
    return {};
  }

  std::string m_data_dir;
  std::string m_label;
};

} // namespace

std::shared_ptr<SecretStore> make_secret_service_store(const std::filesystem::path& data_dir) {
  return std::make_shared<SecretServiceStore>(data_dir);
}

} // namespace velmo
