// The Telegram bridge's shared state.
#pragma once

#include "common/result.hpp"
#include "datadir/data_dir.hpp"
#include "guarded/guarded.hpp"
#include "http/client.hpp"
#include "storage/storage.hpp"
#include "telegram/bot_config.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// A link code shown to the user, with the moment it was issued.
struct LinkCode {
  std::string code;
  std::chrono::steady_clock::time_point issued;
};

// What the bridge's mutex guards.
struct TelegramBridge {
  BotConfig config;
  std::optional<LinkCode> link_code;
  std::optional<std::string> last_error;  // of the long poll
  bool polling = false;
};

// The shared state object, held by a shared pointer.
struct Telegram {
  Telegram(JsonFile settings_file, std::string base, http::Client http_client)
      : file(std::move(settings_file)), api_base(std::move(base)), client(std::move(http_client)) {}

  const JsonFile file;  // "telegram.json", private
  const std::string api_base;
  const http::Client client;  // each whole request limited to 65 seconds
  Guarded<TelegramBridge> bridge;
};

inline constexpr const char* telegram_api_variable = "VELMO_TELEGRAM_API";

// The Bot API's base address: VELMO_TELEGRAM_API when set and not empty, else the built-in one.
std::string telegram_api_base();

// The client of every Bot API call: the program's client settings, each whole request limited
// to 65 seconds (the long poll asks Telegram to wait up to 50).
[[nodiscard]] Result<http::Client> telegram_http_client(std::string_view app_version);

// The bridge of a data directory: "telegram.json" in it (private) read once, the Bot API's base
// and its client. Fails only when the client cannot be built, with the HTTP layer's text.
[[nodiscard]] Result<std::shared_ptr<Telegram>> make_telegram(const VelmoHome& home, std::string_view app_version);

}  // namespace velmo
