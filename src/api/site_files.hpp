// Files between this machine and the service: uploads into the user's storage there, and
// downloads of the site's own file links.
#pragma once

#include "api/api.hpp"
#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {
class AppHandle;
}

namespace velmo {

// Uploads one file as the form part "file" (at most 900 s): the service's answer for the stored
// file (null when it is not JSON). A 401 for the token sent signs out.
[[nodiscard]] Result<nlohmann::json> upload_file_to_site(const desktop::AppHandle& app, const std::string& name,
                                                          const std::string& mime, std::string bytes);

// The command upload_data: the call's raw bytes under the name and type of its headers x-name and
// x-mime (percent-encoded), else "картинка.png" and "application/octet-stream".
[[nodiscard]] Result<nlohmann::json> upload_data(const desktop::AppHandle& app, std::string bytes,
                                                  const std::map<std::string, std::string>& headers);

// The command upload_files: each path uploaded in turn, its bytes read from the file while they are
// sent; the first failure ends it.
[[nodiscard]] Result<std::vector<nlohmann::json>> upload_files(const desktop::AppHandle& app,
                                                                const std::vector<std::string>& paths);

// The type of a file by its extension; "application/octet-stream" when it is unknown.
std::string mime_type_of(std::string_view file_name);

// The bytes behind a file link of the site ("/s/", "/f/", "/p/", "/pz/", "/api/files/"), whole or
// relative to the site, with the session cookie when signed in (at most 600 s). Nothing else is
// ever fetched, and the cookie goes to no other host. Fails with the texts the user is shown.
[[nodiscard]] Result<std::string> fetch_site_file(const Api& api, const desktop::AppHandle& app, std::string_view link);

}  // namespace velmo
