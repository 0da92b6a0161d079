// The routes of a chat title: the first file's name, the service, or a model.
#include "titles/chat_title.hpp"

#include "api/api_request.hpp"
#include "commands/record_fields.hpp"
#include "common/json_complaints.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "model_chat/resolve_provider.hpp"
#include "providers/provider.hpp"
#include "titles/title_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmo {

namespace {

// What goes to the service and into the model's prompt, in characters.
constexpr std::size_t kServiceTextChars = 4000;
// A longer list of attachments is shortened to this count without an error, because first() clamps
// it.
constexpr std::size_t kServiceFiles = 20;
constexpr std::size_t kPromptTextChars = 1500;
constexpr std::size_t kPromptFiles = 5;
constexpr std::size_t kPromptFileNameChars = 60;
constexpr std::size_t kFileTitleNameChars = 40;

// Clamping is needed because span::first with a count above the size is undefined behaviour: 3
// files with a limit of 20 give all 3, and 30 files give the first 20.
std::span<const TitleFile> first(std::span<const TitleFile> files, std::size_t n) {
  return files.first(std::min(n, files.size()));
}

// The text is shortened here, so callers pass the whole message. An unknown type goes to the
// service as the empty string that read_record left, not as null.
nlohmann::json service_title_body(std::string_view text, std::span<const TitleFile> files) {
  nlohmann::json listed = nlohmann::json::array();
  // nlohmann turns a braced list of pairs that each start with a string into an object, so each
  // file becomes {"name": …, "type": …}.
  for (const TitleFile& file : first(files, kServiceFiles))
    listed.push_back({{"name", file.name}, {"type", file.type}});
  return {{"text", truncate_chars(text, kServiceTextChars)}, {"files", std::move(listed)}};
}

// The "title" string of an answer object, else empty.
std::string answered_title(const nlohmann::json& answer) {
  // An answer of another shape gives an empty string instead of an error; title_is_usable then
  // turns it down because it has fewer than 2 characters.
  if (!answer.is_object()) return {};
  auto title = answer.find("title");
  return title != answer.end() && title->is_string() ? title->get<std::string>() : std::string();
}

// The "error" string of an answer object, when it says something.
std::optional<std::string> answered_error(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto error = answer.find("error");
  if (error == answer.end() || !error->is_string()) return std::nullopt;
  // The view points into `answer`, so the result is copied out before it is returned. An error
  // made of white space counts as no error, which lets the caller use its own message with the
  // HTTP status.
  const std::string_view text = trim_unicode(error->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

Result<TitleFile> read_record(const nlohmann::json& value, std::type_identity<TitleFile>) {
  const RecordFields fields = TRY(RecordFields::of(value, "struct TitleFile"));
  TitleFile file;
  file.name = TRY(fields.text("name"));
  // The missing type becomes an empty string, for which title_file_kind later gives the general
  // "Файл".
  file.type = TRY(fields.optional_text("type")).value_or("");
  return file;
}

// The comparison is exact, so "Image" or "image/png" also ends up as "Файл".
std::string_view title_file_kind(std::string_view type) {
  if (type == "image") return "Картинка";
  if (type == "audio") return "Аудио";
  if (type == "video") return "Видео";
  if (type == "doc") return "Документ";
  return "Файл";
}

// A const at namespace scope would have internal linkage; the extern declaration in the header
// makes it visible to model_title.cpp. Bans on quotes and on a final full stop are only requests
// to the model, and clean_title strips those from the ends anyway.
const std::string_view title_system_instruction =
    "Ты придумываешь короткое название чата для списка чатов — как заголовок темы разговора.\n"
    "Правила:\n"
    "- не отвечай на сообщение и не выполняй просьбу — только назови, о чём разговор;\n"
    "- 2–6 слов, на языке сообщения, с заглавной буквы, без кавычек, эмодзи и точки в конце;\n"
    "- не повторяй сообщение дословно — назови суть: что нужно сделать или что обсуждается;\n"
    "- если к сообщению приложены файлы, учитывай их тип и названия.\n"
    "Примеры:\n"
    "«Сколько будет 2+2?» → Простой пример на сложение\n"
    "«напиши письмо начальнику что я заболел и не приду завтра» → Письмо о болезни начальнику\n"
    "«привет» → Приветствие\n"
    "«fix this: KeyError 'id' in my flask app» → Fixing KeyError in Flask\n"
    "Ответь только названием.";

// The prompt ends with the open question "Название чата:" so that the model continues with the
// title. One image "a.png" adds the line "Вложения: картинка «a.png»"; without files that line is
// left out entirely.
std::string model_title_prompt(std::string_view text, std::span<const TitleFile> files) {
  std::string prompt = fmt::format("Первое сообщение пользователя:\n«{}»", truncate_chars(text, kPromptTextChars));
  if (!files.empty()) {
    prompt += "\nВложения: ";
    bool later = false;
    for (const TitleFile& file : first(files, kPromptFiles)) {
      if (later) prompt += ", ";
      later = true;
      // The kind stands in the middle of a line here, so it is lower-cased, while title_from_files
      // starts a title with it and keeps the capital.
      prompt += fmt::format("{} «{}»", unicode_lower(title_file_kind(file.type)),
                            truncate_chars(file.name, kPromptFileNameChars));
    }
  }
  prompt += "\n\nНазвание чата:";
  return prompt;
}

Result<std::string> title_from_files(std::span<const TitleFile> files) {
  for (const TitleFile& file : files) {
    // A name of white space only is skipped like an empty one, and the next file is tried. The
    // name is trimmed before it is shortened, so blanks do not use up the 40 characters.
    const std::string_view name = trim_unicode(file.name);
    if (name.empty()) continue;
    return fmt::format("{} «{}»", title_file_kind(file.type), truncate_chars(name, kFileTitleNameChars));
  }
  return fail("нет текста для названия");
}

// A usable title wins even when the request reported an error, so text that arrived before a
// broken stream still counts. The error matters only when the collected text gives no title.
Result<std::string> title_from_model_reply(std::string_view collected, const std::optional<std::string>& last_error,
                                           std::string_view text) {
  // Thinking blocks must go first: clean_title keeps just the first line with text, which would
  // otherwise come from inside the block.
  std::string title = clean_title(remove_think_blocks(collected));
  if (title_is_usable(title, text)) return title;
  if (last_error) return fail(*last_error);
  return fail("модель не дала название");
}

Result<std::string> service_chat_title(const desktop::AppHandle& app, std::string_view text,
                                       std::span<const TitleFile> files) {
  const ApiReply reply = TRY(api_request(app, "POST", "/api/app/title", service_title_body(text, files)));
  std::string title = clean_title(answered_title(reply.data));
  // A title is accepted only with status 200. Every other case falls through to the answer's own
  // error text, and that includes a 200 whose title breaks the rules.
  if (reply.status == 200 && title_is_usable(title, text)) return title;
  if (auto error = answered_error(reply.data)) return fail(std::move(*error));
  return fail(fmt::format("сайт не дал название (HTTP {})", reply.status));
}

Result<std::string> generate_chat_title(const desktop::AppHandle& app, std::string_view provider_id,
                                        std::string_view model, std::string_view text,
                                        std::span<const TitleFile> files) {
  // `trimmed` is a view into the caller's text, which must stay alive until the chosen route
  // returns. Both later routes rely on this trimming and do not repeat it.
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return title_from_files(files);
  // The service route takes no model name, so `model` has no effect for this provider.
  if (provider_id == velmo_provider_id) return service_chat_title(app, trimmed, files);
  return model_chat_title(app, provider_id, model, trimmed, files);
}

}  // namespace velmo
