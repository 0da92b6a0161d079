/*
 * Converts chats between LocalChat values and their JSON forms: the chat file with one record per
 * line, the index array, and the single object exchanged with the page. Two readers, Members over
 * a parsed tree and ViewMembers over text read in place, feed the shared templates read_meta and
 * read_message, so both take the same fields and defaults. Writing goes back through
 * put_chat_meta_members and put_message_members, and fitted_message_line shortens tool results
 * when a line would pass its cap. Failures travel as Result through TRY and end the record;
 * interpret_chat_text skips such a line and goes on.
 */
#include "localchats/chat_records.hpp"

#include "common/json_complaints.hpp"
#include "common/read_json.hpp"
#include "common/text_cut.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace velmo {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- reading ----

// Where an object lies in the text being read: its members' names from the top, each after a NUL,
// so that the repeated members that read_json reports can be matched by one string.
using Place = std::string;

// An array element takes its index as its name: the second attachment of the first message lies at
// messages, 0, attachments, 1, each after a NUL. The separator keeps "ab" then "c" apart from "a"
// then "bc".
Place child(const Place& place, std::string_view name) {
  Place out = place;
  out += '\0';
  out += name;
  return out;
}

// Holds each repeated member as one flat string, the object's place extended by the member's name.
// child builds both the stored and the looked-up strings, so they match only while the readers
// name nested places, indexes included, the way read_json reports them.
class Repeats {
 public:
  explicit Repeats(const std::vector<RepeatedKey>& repeated) {
    for (const auto& r : repeated) {
      Place place;
      for (const auto& name : r.object) place = child(place, name);
      m_keys.insert(child(place, r.key));
    }
  }
  // With nothing repeated the answer comes without building a string for the lookup.
  bool contains(const Place& place, std::string_view key) const {
    return !m_keys.empty() && m_keys.contains(child(place, key));
  }

 private:
  std::unordered_set<std::string> m_keys;
};

std::unexpected<std::string> invalid_type(const json& value, std::string_view expected) {
  return fail(invalid_type_text(value, expected));
}

// The members of one object being read as a record.
class Members {
 public:
  // Keeps references to the object and the repeats, so both must outlive it; the place is its own.
  Members(const json& object, const Repeats& repeats, Place place)
      : m_object(object), m_repeats(repeats), m_place(std::move(place)) {}

  const Place& place() const { return m_place; }
  const Repeats& repeats() const { return m_repeats; }

  // The member, nothing when it is missing; a member given twice fails.
  Result<const json*> find(std::string_view key) const {
    // The repeats are asked before the tree, since a parsed object holds one value per name and
    // can no longer show that the text gave two.
    if (m_repeats.contains(m_place, key)) return fail(fmt::format("duplicate field `{}`", key));
    auto it = m_object.find(key);
    return it == m_object.end() ? nullptr : &*it;
  }

  // Null counts as present here, so string refuses it as a wrong type instead of reporting a
  // missing field.
  Result<const json*> required(std::string_view key) const {
    const json* value = TRY(find(key));
    if (!value) return fail(fmt::format("missing field `{}`", key));
    return value;
  }

  // A string that must be there.
  Result<std::string> string(std::string_view key) const {
    const json* value = TRY(required(key));
    if (!value->is_string()) return invalid_type(*value, "a string");
    return value->get<std::string>();
  }

  // A string that reads as empty when missing; null is refused.
  Result<std::string> string_or_empty(std::string_view key) const {
    const json* value = TRY(find(key));
    if (!value) return std::string();
    if (!value->is_string()) return invalid_type(*value, "a string");
    return value->get<std::string>();
  }

  // A string that missing or null leaves absent.
  Result<std::optional<std::string>> optional_string(std::string_view key) const {
    const json* value = TRY(find(key));
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) return invalid_type(*value, "a string");
    return value->get<std::string>();
  }

  // Missing reads as false; null is refused like any other type.
  Result<bool> boolean(std::string_view key) const {
    const json* value = TRY(find(key));
    if (!value) return false;
    if (!value->is_boolean()) return invalid_type(*value, "a boolean");
    return value->get<bool>();
  }

  // Missing reads as 0; null fails, since normalize_timestamp takes only numbers.
  Result<std::int64_t> timestamp(std::string_view key) const {
    const json* value = TRY(find(key));
    if (!value) return 0;
    return normalize_timestamp(*value);
  }

  // Any JSON value; missing or null leaves it absent.
  Result<std::optional<json>> verbatim(std::string_view key) const {
    const json* value = TRY(find(key));
    if (!value || value->is_null()) return std::nullopt;
    return *value;
  }

  // A list; missing reads as empty, anything but an array (null too) is refused.
  Result<const json*> list(std::string_view key) const {
    // Static, because its address is returned and must stay valid after the call.
    static const json empty = json::array();
    const json* value = TRY(find(key));
    if (!value) return &empty;
    if (!value->is_array()) return invalid_type(*value, "a sequence");
    return value;
  }

  // The elements are copied unchecked, nulls among them.
  Result<std::vector<json>> verbatim_list(std::string_view key) const {
    const json* value = TRY(list(key));
    return std::vector<json>(value->begin(), value->end());
  }

  Result<std::vector<std::string>> strings(std::string_view key) const {
    const json* value = TRY(list(key));
    std::vector<std::string> out;
    out.reserve(value->size());
    for (const auto& item : *value) {
      // One element of another type fails the whole list; it is not dropped.
      if (!item.is_string()) return invalid_type(item, "a string");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  const json& m_object;
  const Repeats& m_repeats;
  Place m_place;
};

// A parsed -5 fails with a message that names the number, while 1.5 and "5" are reported as a
// wrong type. A parsed 3.0 is a floating-point value to the tree and is refused too.
Result<std::uint64_t> unsigned_value(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    return fail(fmt::format("invalid value: integer `{}`, expected u64", value.get<std::int64_t>()));
  }
  return invalid_type(value, "u64");
}

Result<Members> object_members(const json& value, const Repeats& repeats, Place place, std::string_view what) {
  if (!value.is_object()) return invalid_type(value, fmt::format("struct {}", what));
  return Members(value, repeats, std::move(place));
}

Result<Attachment> read_attachment(const json& value, const Repeats& repeats, const Place& place) {
  Members m = TRY(object_members(value, repeats, place, "Attachment"));
  Attachment a;
  a.path = TRY(m.string("path"));
  a.name = TRY(m.string_or_empty("name"));
  a.mime = TRY(m.string_or_empty("mime"));
  // A null size counts as missing and leaves the attachment without a size.
  if (const json* size = TRY(m.find("size")); size && !size->is_null()) a.size = TRY(unsigned_value(*size));
  return a;
}

// One line of a chat file: a meta or a message record, tagged by `type` wherever it stands.
struct LineRecord {
  // read_line_view sets exactly one of the two; interpret_chat_text relies on this when it finds
  // no meta and dereferences the message.
  std::optional<LocalChatMeta> meta;
  std::optional<LocalMessage> message;
};

Result<JsonRead> read_text(std::string_view text) {
  // The limit is the text's own length, so the size alone is no ground for refusal here.
  auto read = read_json(text, {.max_bytes = text.size()});
  if (!read) return fail(read.error().message);
  return std::move(*read);
}


// ---- reading in place ----
//
// The chat files and the index are read through JsonViewReader: no tree per line, each member
// looked up once. The rules are those of the readers above: a member the record reads that is
// given twice fails, so does a wrong type or a missing required member.

enum class Key : unsigned char {
  // Each key is an index into kKeyNames and ViewMembers::m_values, and also a bit number in the
  // 32-bit masks there. The 29 keys fit; from a 33rd on the shift would be undefined. The entry
  // count must stay last, as it sizes both arrays.
  type, id, title, providerId, model, pinned, createdAt, updatedAt, cwd, mode, allow, todos, archived, group,
  role, content, reasoning, status, error, attachments, usage, sources, blocks, stamp,
  path, name, mime, size, modified, count
};

// The order must be that of Key, because a key's number is the index here. Two swapped names would
// read one field into the other, and a name forgotten at the end would become an empty string,
// both without a compile error.
constexpr std::array<std::string_view, std::size_t(Key::count)> kKeyNames = {
    "type",    "id",     "title",       "providerId", "model",   "pinned", "createdAt", "updatedAt",
    "cwd",     "mode",   "allow",       "todos",      "archived", "group", "role",      "content",
    "reasoning", "status", "error",     "attachments", "usage",  "sources", "blocks",   "stamp",
    "path",    "name",   "mime",        "size",       "modified"};

// A name outside the table gives nothing, and ViewMembers::of passes over it, so unknown members
// are ignored even when repeated.
std::optional<Key> key_of(std::string_view name) {
  for (std::size_t i = 0; i < kKeyNames.size(); ++i)
    if (kKeyNames[i].size() == name.size() && kKeyNames[i] == name) return Key(i);
  return std::nullopt;
}

// The tree is built just for the complaint, which gives both readers the same wording.
std::unexpected<std::string> invalid_view_type(const JsonView& value, std::string_view expected) {
  return invalid_type(value.to_json(), expected);
}

// The known members of one object, read in one pass over it.
class ViewMembers {
 public:
  // Files each known member under its key. A repeat is only noted: the later value overwrites the
  // earlier one, and find fails if that key is asked for. So a message with two "path" members
  // still reads, because read_message never looks for a path, while one with two "content" members
  // fails.
  static Result<ViewMembers> of(const JsonView& value, std::string_view what) {
    if (!value.is_object()) return invalid_view_type(value, fmt::format("struct {}", what));
    ViewMembers m;
    for (const JsonMember member : value.members()) {
      auto key = key_of(member.key);
      if (!key) continue;
      auto bit = std::uint32_t{1} << unsigned(*key);
      // This test must come before the bit is set, otherwise the first occurrence would already
      // count as a repeat.
      if (m.m_seen & bit) m.m_repeated |= bit;
      m.m_seen |= bit;
      m.m_values[std::size_t(*key)] = member.value;
    }
    return m;
  }

  // The member, or no value when it is missing; a member given twice fails.
  Result<JsonView> find(Key key) const {
    if (m_repeated & (std::uint32_t{1} << unsigned(key)))
      return fail(fmt::format("duplicate field `{}`", kKeyNames[std::size_t(key)]));
    return m_values[std::size_t(key)];
  }

  Result<JsonView> required(Key key) const {
    JsonView value = TRY(find(key));
    if (!value) return fail(fmt::format("missing field `{}`", kKeyNames[std::size_t(key)]));
    return value;
  }

  Result<std::string> string(Key key) const {
    JsonView value = TRY(required(key));
    if (!value.is_string()) return invalid_view_type(value, "a string");
    return std::string(*value.string());
  }

  Result<std::string> string_or_empty(Key key) const {
    JsonView value = TRY(find(key));
    if (!value) return std::string();
    if (!value.is_string()) return invalid_view_type(value, "a string");
    return std::string(*value.string());
  }

  Result<std::optional<std::string>> optional_string(Key key) const {
    JsonView value = TRY(find(key));
    if (!value || value.is_null()) return std::nullopt;
    if (!value.is_string()) return invalid_view_type(value, "a string");
    return std::string(*value.string());
  }

  Result<bool> boolean(Key key) const {
    JsonView value = TRY(find(key));
    if (!value) return false;
    json read = value.to_json();
    if (!read.is_boolean()) return invalid_type(read, "a boolean");
    return read.get<bool>();
  }

  Result<std::int64_t> timestamp(Key key) const {
    JsonView value = TRY(find(key));
    if (!value) return 0;
    return normalize_timestamp(value.to_json());
  }

  Result<std::optional<json>> verbatim(Key key) const {
    JsonView value = TRY(find(key));
    if (!value || value.is_null()) return std::nullopt;
    return value.to_json();
  }

  // A list; missing reads as empty (no value), anything but an array (null too) is refused.
  Result<JsonView> list(Key key) const {
    JsonView value = TRY(find(key));
    if (value && !value.is_array()) return invalid_view_type(value, "a sequence");
    return value;
  }

  // list may hand back a view with no value; the loops here, in strings and in read_message_view
  // rely on its elements() being empty.
  Result<std::vector<json>> verbatim_list(Key key) const {
    JsonView value = TRY(list(key));
    std::vector<json> out;
    for (const JsonView item : value.elements()) out.push_back(item.to_json());
    return out;
  }

  Result<std::vector<std::string>> strings(Key key) const {
    JsonView value = TRY(list(key));
    std::vector<std::string> out;
    for (const JsonView item : value.elements()) {
      if (!item.is_string()) return invalid_view_type(item, "a string");
      out.emplace_back(*item.string());
    }
    return out;
  }

 private:
  // A key that did not occur keeps its empty view, which is how the callers of find tell a missing
  // member from a null one.
  std::array<JsonView, std::size_t(Key::count)> m_values{};
  std::uint32_t m_seen = 0;
  std::uint32_t m_repeated = 0;
};

// The first branch needs no tree; whatever it does not take goes to unsigned_value, which supplies
// the error text.
Result<std::uint64_t> unsigned_view(const JsonView& value) {
  if (auto number = value.non_negative_integer()) return *number;
  return unsigned_value(value.to_json());
}

// Repeats read_attachment field by field. No template is shared here, so a new attachment field
// has to be added to both.
Result<Attachment> read_attachment_view(const JsonView& value) {
  ViewMembers m = TRY(ViewMembers::of(value, "Attachment"));
  Attachment a;
  a.path = TRY(m.string(Key::path));
  a.name = TRY(m.string_or_empty(Key::name));
  a.mime = TRY(m.string_or_empty(Key::mime));
  if (JsonView size = TRY(m.find(Key::size)); size && !size.is_null()) a.size = TRY(unsigned_view(size));
  return a;
}

// A member's name as each reader takes it: the tree's by text, the one in place by key.
std::string_view key_for(const Members&, Key key) { return kKeyNames[std::size_t(key)]; }
Key key_for(const ViewMembers&, Key key) { return key; }

// The fields of a chat's metadata, in the order they are checked, for either reader: a field
// added here is read from the files and from the page alike.
template <class M>
Result<LocalChatMeta> read_meta(const M& m) {
  // Turns a Key into what the methods of M take, a name for Members and the Key itself for
  // ViewMembers; the type of m picks the overload.
  auto k = [&](Key key) { return key_for(m, key); };
  LocalChatMeta meta;
  // Only the id must be there. An object with nothing else reads as an unpinned, unarchived chat
  // with an empty title and both times 0. A member of the wrong type still fails, and as TRY
  // leaves at the first error, the order of these lines decides which complaint is reported.
  meta.id = TRY(m.string(k(Key::id)));
  meta.title = TRY(m.string_or_empty(k(Key::title)));
  meta.providerId = TRY(m.string_or_empty(k(Key::providerId)));
  meta.model = TRY(m.string_or_empty(k(Key::model)));
  meta.pinned = TRY(m.boolean(k(Key::pinned)));
  meta.createdAt = TRY(m.timestamp(k(Key::createdAt)));
  meta.updatedAt = TRY(m.timestamp(k(Key::updatedAt)));
  meta.cwd = TRY(m.optional_string(k(Key::cwd)));
  meta.mode = TRY(m.optional_string(k(Key::mode)));
  meta.allow = TRY(m.strings(k(Key::allow)));
  meta.todos = TRY(m.verbatim(k(Key::todos)));
  meta.archived = TRY(m.boolean(k(Key::archived)));
  meta.group = TRY(m.optional_string(k(Key::group)));
  return meta;
}

// The fields of a message, the same way; `read_attachments` reads its list of attachments.
template <class M, class ReadAttachments>
Result<LocalMessage> read_message(const M& m, ReadAttachments read_attachments) {
  auto k = [&](Key key) { return key_for(m, key); };
  LocalMessage message;
  // id, role and status are required; the other members may be missing.
  message.id = TRY(m.string(k(Key::id)));
  message.role = TRY(m.string(k(Key::role)));
  message.content = TRY(m.string_or_empty(k(Key::content)));
  message.reasoning = TRY(m.string_or_empty(k(Key::reasoning)));
  message.model = TRY(m.optional_string(k(Key::model)));
  message.status = TRY(m.string(k(Key::status)));
  message.error = TRY(m.optional_string(k(Key::error)));
  // The list comes from the caller because the tree reader must track the place of each item to
  // notice repeats, while the reader in place keeps no places.
  message.attachments = TRY(read_attachments());
  message.createdAt = TRY(m.timestamp(k(Key::createdAt)));
  message.usage = TRY(m.verbatim(k(Key::usage)));
  message.sources = TRY(m.verbatim_list(k(Key::sources)));
  message.blocks = TRY(m.verbatim_list(k(Key::blocks)));
  return message;
}

Result<LocalMessage> read_message_object(const json& value, const Repeats& repeats, const Place& place) {
  Members m = TRY(object_members(value, repeats, place, "LocalMessage"));
  return read_message(m, [&]() -> Result<std::vector<Attachment>> {
    const json* attachments = TRY(m.list("attachments"));
    // The place has to grow by "attachments" and then by the index, otherwise a member repeated
    // inside an attachment would not be matched.
    Place list_place = child(m.place(), "attachments");
    std::vector<Attachment> read;
    read.reserve(attachments->size());
    for (std::size_t i = 0; i < attachments->size(); ++i)
      read.push_back(TRY(read_attachment((*attachments)[i], m.repeats(), child(list_place, std::to_string(i)))));
    return read;
  });
}

Result<LocalMessage> read_message_view(const ViewMembers& m) {
  return read_message(m, [&]() -> Result<std::vector<Attachment>> {
    JsonView attachments = TRY(m.list(Key::attachments));
    std::vector<Attachment> read;
    for (const JsonView item : attachments.elements()) read.push_back(TRY(read_attachment_view(item)));
    return read;
  });
}

// One line of a chat file: a meta or a message record, tagged by `type` wherever it stands.
Result<LineRecord> read_line_view(const JsonView& value) {
  ViewMembers m = TRY(ViewMembers::of(value, "Record"));
  JsonView type = TRY(m.required(Key::type));
  if (!type.is_string()) return invalid_view_type(type, "a string");
  std::string_view tag = *type.string();
  LineRecord record;
  if (tag == "meta") {
    record.meta = TRY(read_meta(m));
  } else if (tag == "message") {
    record.message = TRY(read_message_view(m));
  } else {
    // An unknown tag is an error for this line only: interpret_chat_text counts it as skipped, so
    // a file holding other kinds of records still opens.
    return fail(fmt::format("unknown variant `{}`, expected `meta` or `message`", tag));
  }
  return record;
}

// An entry without a stamp gets the default one. A stamp that is present must be an object with
// both numbers, so null fails.
Result<Stamp> read_stamp_view(const ViewMembers& entry) {
  JsonView value = TRY(entry.find(Key::stamp));
  if (!value) return Stamp{};
  ViewMembers m = TRY(ViewMembers::of(value, "Stamp"));
  Stamp stamp;
  stamp.size = TRY(unsigned_view(TRY(m.required(Key::size))));
  stamp.modified = TRY(unsigned_view(TRY(m.required(Key::modified))));
  return stamp;
}

// ---- writing ----

std::string compact(const ordered_json& value) { return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// An unknown size is left out, and the readers take a missing size as absent.
void put_attachment_members(ordered_json& object, const Attachment& a) {
  object["path"] = a.path;
  object["name"] = a.name;
  object["mime"] = a.mime;
  if (a.size) object["size"] = *a.size;
}

// Moves the elements across one by one, since building the array straight from the vector would
// copy each of them.
json moved_list(std::vector<json>&& values) {
  json list = json::array();
  auto& items = list.get_ref<json::array_t&>();
  items.reserve(values.size());
  for (auto& value : values) items.push_back(std::move(value));
  values = {};
  return list;
}

// A message's members, in the file's order: copied into the file's line (`Json` ordered_json), or
// moved out of the message into the page's answer (`Json` json, the message given as an rvalue),
// so that the file and the page are always given the same fields.
template <class Json, class Message>
void put_message_members(Json& object, Message&& m) {
  // True only for an rvalue message going into plain json. ordered_json is a different type, so
  // the json values inside a message cannot be moved into it and are converted by copying.
  constexpr bool moving = std::is_rvalue_reference_v<Message&&> && std::is_same_v<Json, json>;
  // decltype(auto) keeps the result a reference, an rvalue one when moving; with plain auto every
  // field would first be made into a temporary.
  auto take = [](auto& field) -> decltype(auto) {
    if constexpr (moving) return std::move(field);
    else return (field);
  };
  object["id"] = take(m.id);
  object["role"] = take(m.role);
  object["content"] = take(m.content);
  object["reasoning"] = take(m.reasoning);
  // Absent model, error and usage are written as null, while empty sources and blocks are left out
  // below. The readers follow this split: they take null as absent for these three but refuse it
  // where a list belongs.
  object["model"] = m.model ? Json(take(*m.model)) : Json(nullptr);
  object["status"] = take(m.status);
  object["error"] = m.error ? Json(take(*m.error)) : Json(nullptr);
  Json attachments = Json::array();
  for (const auto& a : m.attachments) attachments.push_back(Json(attachment_json(a)));
  object["attachments"] = std::move(attachments);
  object["createdAt"] = m.createdAt;
  object["usage"] = m.usage ? Json(take(*m.usage)) : Json(nullptr);
  if constexpr (moving) {
    if (!m.sources.empty()) object["sources"] = moved_list(std::move(m.sources));
    if (!m.blocks.empty()) object["blocks"] = moved_list(std::move(m.blocks));
  } else {
    if (!m.sources.empty()) object["sources"] = Json(m.sources);
    if (!m.blocks.empty()) object["blocks"] = Json(m.blocks);
  }
}

}  // namespace

// ---- public readers ----

Result<LocalChat> local_chat_from_json(const json& value, const std::vector<RepeatedKey>& repeated) {
  Repeats repeats(repeated);
  Members m = TRY(object_members(value, repeats, {}, "LocalChat"));
  LocalChat chat;
  chat.meta = TRY(read_meta(m));
  // The messages stand beside the metadata in the same object. One bad message fails the whole
  // chat here, unlike in interpret_chat_text.
  const json* messages = TRY(m.list("messages"));
  Place list_place = child(m.place(), "messages");
  chat.messages.reserve(messages->size());
  for (std::size_t i = 0; i < messages->size(); ++i)
    chat.messages.push_back(TRY(read_message_object((*messages)[i], repeats, child(list_place, std::to_string(i)))));
  return chat;
}

Result<LocalChat> read_record(const json& value, std::type_identity<LocalChat>) { return local_chat_from_json(value); }

Result<LocalChatMeta> chat_meta_from_json(const json& value) {
  // A named local, since Members keeps a reference to it: a temporary in the next call would be
  // gone before read_meta runs.
  Repeats repeats({});
  Members m = TRY(object_members(value, repeats, {}, "LocalChatMeta"));
  return read_meta(m);
}

Result<Attachment> attachment_from_json(const json& value) { return read_attachment(value, Repeats({}), {}); }

// An array is first turned into a record, its values taken under these four names, and then read
// by the same rules as an object.
Result<Attachment> read_record(const json& value, std::type_identity<Attachment>) {
  if (!value.is_array()) return attachment_from_json(value);
  return attachment_from_json(TRY(record_from_values(value, {"path", "name", "mime", "size"}, "Attachment")));
}

Result<LocalChat> parse_local_chat(std::string_view text) {
  JsonRead read = TRY(read_text(text));
  return local_chat_from_json(read.value, read.repeated);
}

// One bad entry fails the whole index, whereas a chat file only loses the bad line. An empty array
// gives an empty list.
Result<std::vector<IndexEntry>> parse_chats_index(std::string_view text) {
  JsonViewReader reader;
  auto read = reader.read(text, {.max_bytes = text.size()});
  if (!read) return fail(read.error().message);
  if (!read->is_array()) return invalid_view_type(*read, "a sequence");
  std::vector<IndexEntry> entries;
  std::size_t count = 0;
  // The elements are walked twice, first to count them for an exact reserve and then to read them.
  for ([[maybe_unused]] const JsonView item : read->elements()) ++count;
  entries.reserve(count);
  for (const JsonView item : read->elements()) {
    // The metadata and the stamp are members of the same object, so one pass over it serves both
    // readers.
    ViewMembers m = TRY(ViewMembers::of(item, "IndexEntry"));
    IndexEntry& entry = entries.emplace_back();
    entry.meta = TRY(read_meta(m));
    entry.stamp = TRY(read_stamp_view(m));
  }
  return entries;
}

// Replays the file as a log: the last meta wins, and a message whose id came before replaces the
// earlier one in its place. Messages a, b and a again give the second a followed by b. Lines that
// do not parse or do not read as a record are counted and passed over. The call fails only when
// neither a meta nor a message was found, so an empty file fails too.
Result<LocalChat> interpret_chat_text(std::string_view bytes, std::string_view id, std::size_t* skipped_lines) {
  // text may come to view this string, so it has to live as long as the loop does.
  std::string repaired;
  std::string_view text = bytes;
  if (!is_valid_utf8(bytes)) {
    repaired = utf8_lossy(bytes);
    text = repaired;
  }
  std::optional<LocalChatMeta> meta;
  std::vector<LocalMessage> messages;
  std::unordered_map<std::string, std::size_t> positions;
  std::size_t skipped = 0;
  JsonViewReader reader;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view piece = trim_unicode(text.substr(0, end));
    // On a last line without a line break end is npos. The explicit empty view ends the loop; npos
    // + 1 would wrap to 0 and the same line would be read for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank lines, such as one between two breaks, are not counted as skipped.
    if (piece.empty()) continue;
    auto read = reader.read(piece, {.max_bytes = piece.size()});
    if (!read) {
      ++skipped;
      continue;
    }
    auto record = read_line_view(*read);
    if (!record) {
      ++skipped;
      continue;
    }
    if (record->meta) {
      meta = std::move(record->meta);
      continue;
    }
    LocalMessage& message = *record->message;
    // The id is copied into the map before the message is moved away, together with the index the
    // message is about to get. Nothing is ever erased from messages, so the stored indexes stay
    // right.
    auto [at, inserted] = positions.try_emplace(message.id, messages.size());
    if (inserted) {
      messages.push_back(std::move(message));
    } else {
      messages[at->second] = std::move(message);
    }
  }
  // Written before the failure check, so the caller learns the count even when no chat could be
  // read.
  if (skipped_lines) *skipped_lines = skipped;
  if (!meta && messages.empty()) return fail("файл чата повреждён");
  LocalChat chat;
  if (meta) {
    chat.meta = std::move(*meta);
  } else {
    // Without a meta line the times come from the first and the last message in list order. The
    // check above has ruled out an empty list here, so front and back are valid.
    chat.meta.title = "Без названия";
    chat.meta.createdAt = messages.front().createdAt;
    chat.meta.updatedAt = messages.back().createdAt;
  }
  // The caller's id replaces whatever id the meta line holds, and fills it in when there was no
  // such line.
  chat.meta.id = std::string(id);
  chat.messages = std::move(messages);
  return chat;
}

// ---- public writers ----

void put_chat_meta_members(ordered_json& object, const LocalChatMeta& meta) {
  object["id"] = meta.id;
  object["title"] = meta.title;
  object["providerId"] = meta.providerId;
  object["model"] = meta.model;
  object["pinned"] = meta.pinned;
  object["createdAt"] = meta.createdAt;
  object["updatedAt"] = meta.updatedAt;
  // From here on a member is written only when it is set, not empty or true; read_meta reads the
  // missing ones back as absent, empty or false.
  if (meta.cwd) object["cwd"] = *meta.cwd;
  if (meta.mode) object["mode"] = *meta.mode;
  if (!meta.allow.empty()) object["allow"] = meta.allow;
  if (meta.todos) object["todos"] = ordered_json(*meta.todos);
  if (meta.archived) object["archived"] = true;
  if (meta.group) object["group"] = *meta.group;
}

ordered_json chat_meta_json(const LocalChatMeta& meta) {
  ordered_json object = ordered_json::object();
  put_chat_meta_members(object, meta);
  return object;
}

ordered_json attachment_json(const Attachment& attachment) {
  ordered_json object = ordered_json::object();
  put_attachment_members(object, attachment);
  return object;
}

ordered_json message_json(const LocalMessage& message) {
  ordered_json object = ordered_json::object();
  put_message_members(object, message);
  return object;
}

ordered_json local_chat_json(const LocalChat& chat) {
  ordered_json object = chat_meta_json(chat.meta);
  ordered_json messages = ordered_json::array();
  for (const auto& message : chat.messages) messages.push_back(message_json(message));
  object["messages"] = std::move(messages);
  return object;
}

namespace {

json message_answer(LocalMessage&& m) {
  json object = json::object();
  put_message_members(object, std::move(m));
  return object;
}

}  // namespace

json local_chat_answer(LocalChat&& chat) {
  // The metadata is copied, only the messages are moved. Plain json sorts names, so the order of
  // the file's members is not kept in the answer.
  json object(chat_meta_json(chat.meta));
  json messages = json::array();
  auto& items = messages.get_ref<json::array_t&>();
  items.reserve(chat.messages.size());
  // Each message leaves the chat as it joins the answer.
  for (auto& message : chat.messages) {
    items.push_back(message_answer(std::move(message)));
    message = LocalMessage();
  }
  chat.messages = {};
  object["messages"] = std::move(messages);
  return object;
}

namespace {

// Texts up to this size are never cut: paths, ids and short results stay readable.
constexpr std::size_t kCutFloorBytes = 1024;
// What a cut result keeps of its text, in characters: its start and its end.
constexpr std::size_t kCutKeptChars = 2000;
// The number filled in is the length of the replaced text in characters. The note comes to roughly
// ninety bytes, well under kCutFloorBytes, so replacing a longer text always shrinks it, the
// subtractions below cannot wrap, and a note is not cut again.
constexpr std::string_view kOutputCutNote = "[вывод сокращён при сохранении чата: {} символов]";
constexpr std::string_view kTooLongLine =
    "не удалось сохранить чат: сообщение слишком большое даже с сокращёнными выводами инструментов";

std::string meta_line_text(const LocalChatMeta& meta) {
  ordered_json line = ordered_json::object();
  line["type"] = "meta";
  put_chat_meta_members(line, meta);
  // Dumping escapes line breaks inside strings, so a record stays on one line of the file. Invalid
  // UTF-8 is replaced instead of making the dump throw.
  return compact(line);
}

std::string message_line(const LocalMessage& message) {
  ordered_json line = ordered_json::object();
  line["type"] = "message";
  put_message_members(line, message);
  return compact(line);
}

// Matches by ending, so a type with a prefix, such as "x_tool_result", counts too. A type that is
// not a string gives false; get_ref would throw on it.
bool is_tool_result(const json& block) {
  if (!block.is_object()) return false;
  auto type = block.find("type");
  return type != block.end() && type->is_string() && type->get_ref<const std::string&>().ends_with("tool_result");
}

// Replaces each string of `value` longer than the floor (a "path" member excepted: the interface
// finds a change by it) by a note of its length; the bytes taken out.
std::size_t cut_outputs(json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() <= kCutFloorBytes) return 0;
    // Taken now, because text refers into value and is gone once the note is assigned.
    const std::size_t before = text.size();
    value = fmt::format(fmt::runtime(kOutputCutNote), utf8_char_count(text));
    return before - value.get_ref<const std::string&>().size();
  }
  std::size_t taken = 0;
  if (value.is_object()) {
    // A "path" member is passed over whole at any depth, whatever its type; the other members are
    // searched recursively.
    for (auto& [key, member] : value.items())
      if (key != "path") taken += cut_outputs(member);
  } else if (value.is_array()) {
    for (json& item : value) taken += cut_outputs(item);
  }
  return taken;
}

// A result's text cut to its start and end; its blocks (pictures too) as a note of their size; a
// fetched page keeping its shape, its long texts as notes.
std::size_t cut_result_text(json& content) {
  if (content.is_object()) return cut_outputs(content);
  if (content.is_array()) {
    // The array is measured by its compact dump and, when over the floor, becomes a single string:
    // the content changes its type, not only its length.
    const std::string dumped = content.dump(-1, ' ', false, json::error_handler_t::replace);
    if (dumped.size() <= kCutFloorBytes) return 0;
    content = fmt::format(fmt::runtime(kOutputCutNote), utf8_char_count(dumped));
    return dumped.size() - content.get_ref<const std::string&>().size();
  }
  if (!content.is_string()) return 0;
  const std::string& text = content.get_ref<const std::string&>();
  // cut_middle is given a limit in characters, while the gain is counted in bytes. A text that
  // came out no shorter reports 0, and the block is then not marked as cut.
  std::string kept = cut_middle(text, kCutKeptChars);
  if (kept.size() >= text.size()) return 0;
  const std::size_t taken = text.size() - kept.size();
  content = std::move(kept);
  return taken;
}

// The message's line within `line_cap`: the outputs of its tool results (what the interface keeps
// beside them) cut first, oldest first, then their texts; each cut block is marked "cut".
Result<std::string> fitted_message_line(const LocalMessage& message, std::size_t line_cap) {
  std::string line = message_line(message);
  if (line.size() <= line_cap) return line;
  // The cuts are made on a copy, so the caller's message keeps its full outputs and only the
  // written line is shorter.
  LocalMessage cut = message;
  // An estimate of what is still to go. With a cap of 1000 and a line of 5000 it starts at 4000; a
  // cut of 1500 leaves 2500, and the next cut of 2500 seems enough, so the line is written and
  // measured. With nothing escaped it has 1022 bytes, as the two "cut" marks add 11 each, so over
  // becomes 22 and the cutting goes on.
  std::size_t over = line.size() - line_cap;
  for (const char* member : {"meta", "content"}) {
    for (json& block : cut.blocks) {
      if (!is_tool_result(block)) continue;
      auto found = block.find(member);
      if (found == block.end()) continue;
      // The first letter tells "meta" from "content"; a further member beginning with m would be
      // sent to cut_outputs as well.
      const std::size_t taken = *member == 'm' ? cut_outputs(*found) : cut_result_text(*found);
      // A block that gave up nothing keeps its members as they were and gets no mark.
      if (taken == 0) continue;
      block["cut"] = true;
      // The bytes taken are counted before escaping: the line is measured again once they seem enough.
      if (taken < over) {
        over -= taken;
        continue;
      }
      line = message_line(cut);
      if (line.size() <= line_cap) return line;
      over = line.size() - line_cap;
    }
  }
  // The estimate may never have reached zero although the line fits: a line break counts as one
  // byte taken but frees two in the escaped line. Hence one last measurement before giving up.
  line = message_line(cut);
  if (line.size() <= line_cap) return line;
  return fail(std::string(kTooLongLine));
}

}  // namespace

std::string chat_file_text(const LocalChat& chat) {
  std::string text = meta_line_text(chat.meta);
  text += '\n';
  for (const auto& message : chat.messages) {
    text += message_line(message);
    text += '\n';
  }
  return text;
}

// The cap applies to each line without its line break, not to the whole text. A message that
// cannot be fitted fails the call, and no partial text is returned.
Result<std::string> chat_file_text_within(const LocalChat& chat, std::size_t line_cap) {
  std::string text = meta_line_text(chat.meta);
  // The meta line has no tool results to cut, so one over the cap fails at once.
  if (text.size() > line_cap) return fail(std::string(kTooLongLine));
  text += '\n';
  for (const auto& message : chat.messages) {
    text += TRY(fitted_message_line(message, line_cap));
    text += '\n';
  }
  return text;
}

// The line comes without its line break; chat_file_text and chat_file_text_within add theirs
// themselves.
std::string chat_meta_line(const LocalChatMeta& meta) { return meta_line_text(meta); }

Result<std::string> chat_message_line_within(const LocalMessage& message, std::size_t line_cap) {
  return fitted_message_line(message, line_cap);
}

// Puts the stamp beside the metadata in one object, the shape parse_chats_index reads back.
std::string index_entry_text(const IndexEntry& entry) {
  ordered_json object = chat_meta_json(entry.meta);
  object["stamp"] = ordered_json{{"size", entry.stamp.size}, {"modified", entry.stamp.modified}};
  return compact(object);
}

Stamp file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  // A path that cannot be examined gives the default Stamp and no error.
  if (::stat(path.c_str(), &st) != 0) return {};
  Stamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  constexpr std::uint64_t kNanos = 1'000'000'000;
  auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  // Keeps the nanosecond count within 64 bits: up to 18446744072 seconds pass, and their product
  // plus the nanoseconds still fits. A time before the epoch or beyond that limit leaves modified
  // at its default, while the size is kept.
  if (st.st_mtim.tv_sec >= 0 && seconds <= (std::numeric_limits<std::uint64_t>::max() - kNanos) / kNanos)
    stamp.modified = seconds * kNanos + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return stamp;
}

Status save_chats_index(const JsonFile& file, const std::vector<IndexEntry>& entries) {
  std::string text = "[";
  // Commas go only between entries, and no entries give "[]", which parse_chats_index reads as an
  // empty list.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ',';
    text += index_entry_text(entries[i]);
  }
  text += ']';
  auto written = atomic_write(file.path, text, file.is_private);
  if (!written) return fail(fmt::format("не удалось сохранить {}: {}", file_name_string(file.path), io_error_text(written.error())));
  return {};
}

// Brings a time to whole seconds: a magnitude of 1e11 or more is taken as milliseconds, so
// 1700000000000 becomes 1700000000, while 1700000000 stays as it is. The fraction is dropped
// toward zero, 12.9 giving 12 and -12.9 giving -12.
Result<std::int64_t> normalize_timestamp(const json& value) {
  if (!value.is_number()) return invalid_type(value, "f64");
  double seconds = value.get<double>();
  if (std::fabs(seconds) >= 1e11) seconds /= 1000;
  // Casting a double outside the range of int64 is undefined, so the limits are checked first. The
  // bound is 2^63 because a double holds it exactly, unlike the largest int64. NaN needs its own
  // check, as it fails both comparisons and would reach the cast.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(seconds)) return 0;
  if (seconds >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (seconds <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(seconds);
}

}  // namespace velmo
