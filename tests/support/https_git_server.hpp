// A git server over HTTPS on 127.0.0.1 for tests: python3's http.server in a TLS context serving
// a folder of bare repositories, with a certificate for 127.0.0.1 that openssl makes at start; git
// trusts it through GIT_SSL_CAINFO set to `ca_file()`. Also plain HTTP when asked. Requests go to
// `git http-backend` (git's smart protocol): the dumb one, a folder served as files, cannot give a
// shallow clone. Ended with the test by its process group.
#pragma once

#include "common/result.hpp"
#include "runtime/process.hpp"
#include "support/temp_dir.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace velmo::testing {

inline constexpr const char* kHttpServerScript = R"(
import http.server, os, ssl, subprocess, sys
root, mode, cert, key = sys.argv[1:5]
class Git(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def run_backend(self):
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        env = dict(os.environ, GIT_PROJECT_ROOT=root, GIT_HTTP_EXPORT_ALL="1", PATH_INFO=path,
                   QUERY_STRING=query, REQUEST_METHOD=self.command, CONTENT_LENGTH=str(length),
                   CONTENT_TYPE=self.headers.get("Content-Type", ""), REMOTE_ADDR="127.0.0.1",
                   GIT_PROTOCOL=self.headers.get("Git-Protocol", ""),
                   HTTP_CONTENT_ENCODING=self.headers.get("Content-Encoding", ""))
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
        head, _, rest = out.partition(b"\r\n\r\n")
        status, headers = 200, []
        for line in head.decode().split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(rest)))
        self.end_headers()
        self.wfile.write(rest)
    do_GET = do_POST = run_backend
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Git)
if mode == "tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

enum class HttpMode { tls, plain };

// Runs a program to its end; fails with its error output.
inline Status run_checked(std::vector<std::string> argv, const std::filesystem::path& cwd = {}) {
  rt::ProcessOptions options{.argv = std::move(argv), .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::pipe};
  if (!cwd.empty()) options.cwd = cwd;
  const std::string program = options.argv.front();
  auto run = rt::run_collect(std::move(options), {}, {.time_limit = std::chrono::seconds(120)});
  if (!run) return fail(run.error());
  if (!run->status.success()) return fail(program + ": " + run->err);
  return {};
}

// Makes a bare repository at `bare` holding `files` (path and content) in one commit.
inline Status make_bare_repository(const std::filesystem::path& bare,
                                   const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir work;
  for (const auto& [path, content] : files) write_file(work / path, content);
  const std::string dir = work.path().string();
  TRY(run_checked({"git", "-C", dir, "init", "-q", "-b", "main"}));
  TRY(run_checked({"git", "-C", dir, "add", "-A"}));
  TRY(run_checked({"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "plugin"}));
  std::filesystem::create_directories(bare.parent_path());
  TRY(run_checked({"git", "clone", "-q", "--bare", dir, bare.string()}));
  return run_checked({"git", "-C", bare.string(), "update-server-info"});
}

class HttpsGitServer {
 public:
  // Serves `root`; fails with what went wrong.
  static Result<std::unique_ptr<HttpsGitServer>> start(const std::filesystem::path& root,
                                                       HttpMode mode = HttpMode::tls) {
    std::unique_ptr<HttpsGitServer> server(new HttpsGitServer());
    const std::string cert = server->ca_file().string();
    const std::string key = (server->m_dir / "key.pem").string();
    if (mode == HttpMode::tls) {
      TRY(run_checked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                       "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
    }
    auto child = rt::spawn_process({.argv = {"python3", "-c", kHttpServerScript, root.string(),
                                             mode == HttpMode::tls ? "tls" : "plain", cert, key},
                                    .stdout_mode = rt::Stdio::pipe});
    if (!child) return fail(child.error());
    server->m_child.emplace(std::move(*child));
    TRY(server->read_port());
    return server;
  }

  HttpsGitServer(const HttpsGitServer&) = delete;
  HttpsGitServer& operator=(const HttpsGitServer&) = delete;
  ~HttpsGitServer() = default;  // the child's handle kills its group

  int port() const { return m_port; }
  std::filesystem::path ca_file() const { return m_dir / "cert.pem"; }

 private:
  HttpsGitServer() = default;

  // The server prints its port once it listens; a deadline that only catches a hang.
  Status read_port() {
    const int fd = m_child->stdout_pipe().get();
    std::string said;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (said.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0 || rt::wait_fd(fd, POLLIN, {}, left) != rt::WaitResult::ready) {
        return fail("the HTTP server did not start");
      }
      char buffer[256];
      ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count <= 0) return fail("the HTTP server ended: " + said);
      said.append(buffer, static_cast<std::size_t>(count));
    }
    m_port = std::stoi(said);
    return {};
  }

  TempDir m_dir;
  std::optional<rt::Child> m_child;
  int m_port = -1;
};

}  // namespace velmo::testing
