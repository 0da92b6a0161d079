/*
 * Lends pairs of libcurl handles to requests and keeps returned ones in a pool, so that their open
 * connections can serve later requests. create() initialises libcurl, builds the shared DNS cache
 * with its locks and turns a pin into a resolve list. take_handles() and return_handles() work on
 * the same vector under m_pool_mutex and drop sets that idled too long through take_expired(). The
 * dropped sets are destroyed after that mutex is released, so closing a connection does not hold
 * up other requests.
 */
#include "http/client_state.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>

namespace velmo::http::detail {

namespace {

constexpr std::size_t kMaxIdleHandles = 16;

// The static is initialised once even when several threads arrive together, and its result is
// kept, so a failed initialisation is reported again to later callers.
Status init_curl_once() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return {};
}

// "host:port:address", the address of IPv6 in brackets; and the same for every name on that
// port, so that a name libcurl looks up in a form of its own (an internationalised one in
// punycode) goes to the pinned address too, never to a resolver.
Result<curl_slist*> resolve_list(const HostPin& pin) {
  unsigned char bytes[sizeof(in6_addr)];
  const bool v4 = inet_pton(AF_INET, pin.address.c_str(), bytes) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, pin.address.c_str(), bytes) == 1;
  if (!v4 && !v6) return fail(fmt::format("not an IP address: {}", pin.address));
  if (pin.host.empty() || pin.host.find_first_of(":,") != std::string::npos)
    return fail(fmt::format("cannot pin the host \"{}\"", pin.host));
  if (pin.port < 1 || pin.port > 65535) return fail(fmt::format("not a port: {}", pin.port));
  const std::string address = v4 ? pin.address : "[" + pin.address + "]";
  curl_slist* list = nullptr;
  // For host example.org, port 443 and address ::1 the list holds "example.org:443:[::1]" and
  // "*:443:[::1]".
  for (const std::string& host : {pin.host, std::string("*")}) {
    // A failed append returns null and leaves the old list allocated, so the result goes to a
    // second variable and the old list can still be freed.
    curl_slist* grown = curl_slist_append(list, fmt::format("{}:{}:{}", host, pin.port, address).c_str());
    if (!grown) {
      curl_slist_free_all(list);
      return fail("out of memory");
    }
    list = grown;
  }
  return list;
}

} // namespace

Handles::Handles() : multi(curl_multi_init()), easy(curl_easy_init()) {}

Handles::~Handles() {
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi); // closes the cached connections
}

ClientState::ClientState(ClientSettings settings) : m_settings(std::move(settings)) {}

Result<std::shared_ptr<ClientState>> ClientState::create(ClientSettings settings) {
  TRY(init_curl_once());
  // From here on an early return destroys the state, and its destructor frees whatever had been
  // set up by then.
  std::shared_ptr<ClientState> state(new ClientState(std::move(settings)));
  state->m_share = curl_share_init();
  if (!state->m_share) return fail("cannot create the shared DNS cache");
  using LockFn = void (*)(CURL*, curl_lock_data, curl_lock_access, void*);
  using UnlockFn = void (*)(CURL*, curl_lock_data, void*);
  LockFn lock = [](CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ClientState*>(self)->lock(data);
  };
  UnlockFn unlock = [](CURL*, curl_lock_data data, void* self) { static_cast<ClientState*>(self)->unlock(data); };
  CURLSHcode code = curl_share_setopt(state->m_share, CURLSHOPT_LOCKFUNC, lock);
  if (code == CURLSHE_OK) code = curl_share_setopt(state->m_share, CURLSHOPT_UNLOCKFUNC, unlock);
  // The lock callbacks get this raw pointer back, so the object must outlive the share.
  if (code == CURLSHE_OK) code = curl_share_setopt(state->m_share, CURLSHOPT_USERDATA, state.get());
  if (code == CURLSHE_OK) code = curl_share_setopt(state->m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (code != CURLSHE_OK) return fail(curl_share_strerror(code));
  if (const auto& pin = state->m_settings.pin) state->m_pinned = TRY(resolve_list(*pin));
  return state;
}

GProxyResolver* ClientState::resolver() const {
  if (m_settings.proxy != ProxyMode::SystemAndEnvironment) return nullptr;
  // The first lookup loads GIO's modules, which takes milliseconds; the clients made at start
  // leave it to their first request.
  std::call_once(m_resolver_once, [this] {
    // The default resolver belongs to GIO; the reference taken here is the one the destructor
    // releases.
    if (GProxyResolver* found = g_proxy_resolver_get_default())
      m_resolver = static_cast<GProxyResolver*>(g_object_ref(found));
  });
  return m_resolver;
}

ClientState::~ClientState() {
  m_idle.clear(); // every easy handle is gone before the share it uses
  if (m_share) curl_share_cleanup(m_share);
  curl_slist_free_all(m_pinned);
  if (m_resolver) g_object_unref(m_resolver);
}

void ClientState::lock(curl_lock_data data) { m_share_locks.at(static_cast<std::size_t>(data)).lock(); }

void ClientState::unlock(curl_lock_data data) { m_share_locks.at(static_cast<std::size_t>(data)).unlock(); }

// The caller must hold m_pool_mutex. Stale sets are returned instead of destroyed, so that the
// caller can let go of them after unlocking.
std::vector<std::unique_ptr<Handles>> ClientState::take_expired() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Handles>> expired;
  auto stale = [&](const std::unique_ptr<Handles>& h) {
    return now - h->idle_since >= m_settings.idle_connection_limit;
  };
  auto first_fresh = std::find_if_not(m_idle.begin(), m_idle.end(), stale); // ordered by idle_since
  std::move(m_idle.begin(), first_fresh, std::back_inserter(expired));
  m_idle.erase(m_idle.begin(), first_fresh);
  return expired;
}

std::unique_ptr<Handles> ClientState::take_handles(const std::string& origin) {
  std::vector<std::unique_ptr<Handles>> expired; // closed outside the lock
  std::unique_ptr<Handles> handles;
  {
    std::lock_guard lock(m_pool_mutex);
    expired = take_expired();
    auto same_origin = std::find_if(m_idle.rbegin(), m_idle.rend(), [&](const auto& h) { return h->origin == origin; });
    if (same_origin != m_idle.rend()) {
      handles = std::move(*same_origin);
      // The base() of a reverse iterator points one element past it, hence the step with next()
      // first.
      m_idle.erase(std::next(same_origin).base());
    } else if (!m_idle.empty()) {
      handles = std::move(m_idle.back());
      m_idle.pop_back();
    }
  }
  if (!handles) handles = std::make_unique<Handles>();
  if (!handles->valid()) return nullptr;
  return handles;
}

void ClientState::return_handles(std::unique_ptr<Handles> handles) {
  std::vector<std::unique_ptr<Handles>> expired;
  {
    std::lock_guard lock(m_pool_mutex);
    // Stamping under the lock keeps m_idle ordered by time, which the search in take_expired()
    // relies on.
    handles->idle_since = std::chrono::steady_clock::now();
    m_idle.push_back(std::move(handles));
    expired = take_expired();
    // One set comes in per call, so at most one is over: a full pool of 16 grows to 17 and the
    // oldest goes.
    if (m_idle.size() > kMaxIdleHandles) {
      expired.push_back(std::move(m_idle.front()));
      m_idle.erase(m_idle.begin());
    }
  }
}

} // namespace velmo::http::detail
