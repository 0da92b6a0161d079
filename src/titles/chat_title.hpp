// A short title for a new chat, made from the user's first message: by the service for its own
// models, by the chat's own model for the user's providers, or from the first attached file when
// the message has no text.
#pragma once

#include "commands/record_fields.hpp"
#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace desktop {
class AppHandle;
}

namespace velmo {

// An attached file of the first message, as the interface describes it.
struct TitleFile {
  std::string name;  // as shown to the user
  std::string type;  // "image", "audio", "video", "doc" or anything else

  bool operator==(const TitleFile&) const = default;
};

// `name` is required, `type` may be missing or null (empty); fails with the argument reader's
// words ("missing field `name`", "invalid type: …, expected …").
[[nodiscard]] Result<TitleFile> read_record(const nlohmann::json& value, std::type_identity<TitleFile>);

// "Картинка", "Аудио", "Видео", "Документ" by the exact type; "Файл" for any other.
std::string_view title_file_kind(std::string_view type);

// The instruction that a model gets as its system text: 12 lines, no line feed at the end.
extern const std::string_view title_system_instruction;

// The longest answer a model may give to the title request.
inline constexpr std::uint32_t kTitleMaxTokens = 200;

// The user message of the model's title request: the message text (trimmed by the caller), the
// first attached files, and the question.
std::string model_title_prompt(std::string_view text, std::span<const TitleFile> files);

// The title of a message without text: the kind and trimmed name of the first file that has a
// name. No request is made. Fails with "нет текста для названия".
[[nodiscard]] Result<std::string> title_from_files(std::span<const TitleFile> files);

// The title from a model's collected answer for the message `text` (trimmed), with the message of
// the request's last error event when there was one. Fails with that message, else with
// "модель не дала название".
[[nodiscard]] Result<std::string> title_from_model_reply(std::string_view collected,
                                                         const std::optional<std::string>& last_error,
                                                         std::string_view text);

// The service's title ("/api/app/title") for the message `text` (trimmed). Blocks. Fails with
// api_request's message, the answer's "error" string, or "сайт не дал название (HTTP {})".
[[nodiscard]] Result<std::string> service_chat_title(const desktop::AppHandle& app, std::string_view text,
                                                     std::span<const TitleFile> files);

// The title that the model `model` of the provider `provider_id` gives for the message `text`
// (trimmed, not empty), through the one model request procedure; the answer goes through
// title_from_model_reply. Blocks. Fails with the message of provider resolution or the request.
[[nodiscard]] Result<std::string> model_chat_title(const desktop::AppHandle& app, std::string_view provider_id,
                                                   std::string_view model, std::string_view text,
                                                   std::span<const TitleFile> files);

// The title of a new chat: from the files when the trimmed text is empty, else from the service
// for "velmo", else from the model. Blocks; the command runs it as a task.
[[nodiscard]] Result<std::string> generate_chat_title(const desktop::AppHandle& app, std::string_view provider_id,
                                                      std::string_view model, std::string_view text,
                                                      std::span<const TitleFile> files);

}  // namespace velmo
