// The in-memory secret store of the tests.
#include "credentials/memory_secret_store.hpp"

namespace velmo {

// Keeps one item and a map of set-aside copies in memory, with one mutex guarding them, the write
// count and the failure texts. Store calls check their failure text before changing anything, so a
// failed call leaves the state as it was. The test controls ignore those failures and do not count
// as writes.
MemorySecretStore::MemorySecretStore(std::string label) : m_label(std::move(label)) {}

Result<std::optional<std::string>> MemorySecretStore::read() {
  std::lock_guard lock(m_mutex);
  if (m_read_failure) return fail(*m_read_failure);
  return m_item;
}

Status MemorySecretStore::write(std::string_view data) {
  std::lock_guard lock(m_mutex);
  if (m_write_failure) return fail(*m_write_failure);
  m_item = std::string(data);
  ++m_writes;
  return {};
}

Status MemorySecretStore::set_aside(std::string_view data, std::string_view suffix) {
  std::lock_guard lock(m_mutex);
  if (m_write_failure) return fail(*m_write_failure);
  // Setting aside twice with the same suffix keeps only the later data; the write count stays
  // unchanged.
  m_aside[m_label + std::string(suffix)] = std::string(data);
  return {};
}

void MemorySecretStore::set_item(std::optional<std::string> data) {
  std::lock_guard lock(m_mutex);
  m_item = std::move(data);
}

std::optional<std::string> MemorySecretStore::item() const {
  std::lock_guard lock(m_mutex);
  return m_item;
}

std::map<std::string, std::string> MemorySecretStore::aside_items() const {
  std::lock_guard lock(m_mutex);
  return m_aside;
}

int MemorySecretStore::write_count() const {
  std::lock_guard lock(m_mutex);
  return m_writes;
}

// The failure persists for later reads until this is called with nullopt.
void MemorySecretStore::fail_reads(std::optional<std::string> text) {
  std::lock_guard lock(m_mutex);
  m_read_failure = std::move(text);
}

void MemorySecretStore::fail_writes(std::optional<std::string> text) {
  std::lock_guard lock(m_mutex);
  m_write_failure = std::move(text);
}

} // namespace velmo
