// A secret store kept in memory, for tests: it counts writes and can be told to fail.
#pragma once

#include "credentials/secret_store.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velmo {

class MemorySecretStore final : public SecretStore {
 public:
  explicit MemorySecretStore(std::string label = "velmo-test");

  const std::string& label() const override { return m_label; }
  [[nodiscard]] Result<std::optional<std::string>> read() override;
  [[nodiscard]] Status write(std::string_view data) override;
  [[nodiscard]] Status set_aside(std::string_view data, std::string_view suffix) override;

  // Test controls and inspection. A set failure text makes the matching calls fail with it.
  void set_item(std::optional<std::string> data);
  std::optional<std::string> item() const;
  std::map<std::string, std::string> aside_items() const; // label -> data
  int write_count() const;
  void fail_reads(std::optional<std::string> text);
  void fail_writes(std::optional<std::string> text);

 private:
  mutable std::mutex m_mutex;
  std::string m_label;
  std::optional<std::string> m_item;
  std::map<std::string, std::string> m_aside;
  int m_writes = 0;
  std::optional<std::string> m_read_failure;
  std::optional<std::string> m_write_failure;
};

} // namespace velmo
