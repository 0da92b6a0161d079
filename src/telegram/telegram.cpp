// The Bot API's address and client.
#include "telegram/telegram.hpp"

#include <cstdlib>

namespace velmo {

std::string telegram_api_base() {
  const char* value = std::getenv(telegram_api_variable);
  if (value && *value) return value;
  return VELMO_TELEGRAM_API_DEFAULT;
}

Result<http::Client> telegram_http_client(std::string_view app_version) {
  http::ClientSettings settings = http::default_client_settings(app_version);
  settings.request_limit = std::chrono::seconds(65);
  // The long poll's answer comes only when Telegram has news or after its 50 seconds.
  settings.head_limit = std::chrono::seconds(65);
  return http::Client::create(std::move(settings));
}

Result<std::shared_ptr<Telegram>> make_telegram(const VelmoHome& home, std::string_view app_version) {
  JsonFile file{home.data_dir / "telegram.json", true};
  BotConfig config = load_bot_config(file);
  http::Client client = TRY(telegram_http_client(app_version));
  auto telegram = std::make_shared<Telegram>(std::move(file), telegram_api_base(), std::move(client));
  telegram->bridge.lock()->config = std::move(config);
  return telegram;
}

}  // namespace velmo
