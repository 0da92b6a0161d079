// The start-up migration: brings the items of the older layout (settings, provider records,
// the session and the provider keys, attachments, chats) into the data directory once, then
// retires each beside itself, and says on standard error what it moved.
#pragma once

#include "common/result.hpp"
#include "datadir/data_dir.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace velmo {

class Credentials;

// The folders of the older layout. On Linux both are $XDG_DATA_HOME/<bundle identifier>.
struct OlderLayout {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
};

// $XDG_DATA_HOME/<bundle id> (an absolute XDG_DATA_HOME only), else ".local/share/<bundle id>"
// in the home folder; nothing without either.
std::optional<OlderLayout> older_layout(std::string_view bundle_id, const std::optional<std::filesystem::path>& home);

// Where an attachment of a migrated chat points now: a path directly inside the older
// attachments folder (compared component by component) moves to the same name in the new one;
// any other path gives nothing and stays as it is.
std::optional<std::filesystem::path> relocated_attachment(const std::filesystem::path& path,
                                                          const std::filesystem::path& old_attachments,
                                                          const std::filesystem::path& new_attachments);

// The local chat store's share of the chats step, provided by the store. The migration makes
// one per run on the data directory (which converts old-format chats already there) and drops it
// at the end of the step.
class LegacyChatImport {
 public:
  enum class Outcome { saved, unreadable };
  using Relocate = std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

  virtual ~LegacyChatImport() = default;

  // Reads one chat file of the old single-file format, points each attachment path through
  // `relocate` (nothing keeps the path), and saves the chat without a message id. `unreadable`
  // when the file cannot be read or parsed; a failed save is its message.
  [[nodiscard]] virtual Result<Outcome> import(const std::filesystem::path& file, const Relocate& relocate) = 0;
};

using LegacyChatImportFactory = std::function<std::unique_ptr<LegacyChatImport>(const std::filesystem::path& data_dir)>;

// Runs at every start during the set-up, after the data directory has been created and before
// anything else uses it. Does nothing when VELMO_HOME gave the directory or when `older` is
// unknown. Without `chats`, the older chats folder is left where it is for a later start.
// Never fails: problems go to standard error, one line each.
void migrate_data_dir(const VelmoHome& home, const std::optional<OlderLayout>& older, Credentials& credentials,
                      const LegacyChatImportFactory& chats = {});

}  // namespace velmo
