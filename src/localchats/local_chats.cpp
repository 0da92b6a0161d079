// The local chat store's state.
#include "localchats/local_chats.hpp"

namespace velmo {

std::shared_ptr<LocalChats> make_local_chats(const VelmoHome& home) {
  return std::make_shared<LocalChats>(home.data_dir / "chats", home.data_dir / "attachments");
}

}  // namespace velmo
