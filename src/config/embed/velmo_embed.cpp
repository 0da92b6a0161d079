// Build-time generator of the program's constant data. Two modes:
//
//   velmo_embed interface DIST_DIR ICON_PNG OUT_CPP
//     Stores every file under DIST_DIR Brotli-compressed under its path with "/" in front, the
//     script hashes "'sha256-<base64>'" of every .js file (main, quick and styles first, in that
//     order, told by the file name's stem before any "-" or "."; then any other script by path),
//     an empty extra-hash list for every page (.html; a page with an inline script is refused,
//     since the content policy would block it), and the RGBA pixels of ICON_PNG, which must be
//     32 x 32.
//
//   velmo_embed capability CAPABILITY_JSON OUT_CPP
//     Turns the interface's capability into the sorted table of full command names
//     ("plugin:<module>|<command>") with its window and web-view patterns.
//
// Any failure prints a message naming the file and exits with status 1, failing the build.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <stb_image.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw Failure("cannot write " + path.string());
}

// A C++ string literal of arbitrary bytes. Octal escapes always take three digits, so a digit
// that follows one is never read as part of it; "?" is escaped so that no trigraph can form.
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    if (line >= 96) {
      out += "\"\n    \"";
      line = 0;
    }
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
      line += 2;
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      line += 1;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
      line += 4;
    }
  }
  return out + "\"";
}

std::string brotli(const std::string& content, const fs::path& path) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
  if (size == 0) size = content.size() + 1024;  // the bound is unknown for very large inputs
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const uint8_t*>(content.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw Failure("cannot compress " + path.string());
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& content) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_sha256(), nullptr))
    throw Failure("SHA-256 failed");
  std::array<unsigned char, 64> text{};
  int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), written) + "'";
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool has_src_attribute(std::string_view tag) {
  for (std::size_t at = tag.find("src"); at != std::string_view::npos; at = tag.find("src", at + 1)) {
    if (at == 0 || !std::isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
    std::size_t next = tag.find_first_not_of(" \t\r\n", at + 3);
    if (next != std::string_view::npos && tag[next] == '=') return true;
  }
  return false;
}

// A page whose <script> tag has no src attribute holds an inline script.
void refuse_inline_scripts(const std::string& page, const std::string& path) {
  const std::string text = lower(page);
  for (std::size_t at = text.find("<script"); at != std::string::npos; at = text.find("<script", at + 1)) {
    std::size_t end = text.find('>', at);
    std::string_view tag = std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!has_src_attribute(tag))
      throw Failure(path + " holds an inline script; the content policy allows only hashed script files");
  }
}

int script_rank(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::string stem = name.substr(0, name.find_first_of("-."));
  if (stem == "main") return 0;
  if (stem == "quick") return 1;
  if (stem == "styles") return 2;
  return 3;
}

struct File {
  std::string path;  // with "/" in front
  std::string content;
};

std::vector<File> read_interface(const fs::path& dist) {
  if (!fs::is_directory(dist)) throw Failure(dist.string() + " is not a folder");
  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = entry.path().lexically_relative(dist).generic_string();
    files.push_back({"/" + relative, read_all(entry.path())});
  }
  std::ranges::sort(files, {}, &File::path);
  return files;
}

std::vector<const File*> scripts_in_hash_order(const std::vector<File>& files) {
  std::vector<const File*> scripts;
  for (const File& file : files)
    if (ends_with(file.path, ".js")) scripts.push_back(&file);
  std::ranges::stable_sort(scripts, {}, [](const File* file) { return script_rank(file->path); });
  return scripts;
}

std::vector<unsigned char> icon_pixels(const fs::path& icon) {
  std::string png = read_all(icon);
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                                static_cast<int>(png.size()), &width, &height, &channels, 4);
  if (!pixels) throw Failure(icon.string() + ": " + stbi_failure_reason());
  std::vector<unsigned char> rgba(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
  stbi_image_free(pixels);
  if (width != 32 || height != 32)
    throw Failure(icon.string() + " is " + std::to_string(width) + "x" + std::to_string(height) + ", not 32x32");
  return rgba;
}

std::string interface_source(const fs::path& dist, const fs::path& icon) {
  std::vector<File> files = read_interface(dist);
  std::ostringstream out;
  out << "// Generated by velmo_embed from " << dist.filename().string() << "/ and " << icon.filename().string()
      << "; do not edit.\n#include \"config/embedded.hpp\"\n\nnamespace velmo {\nnamespace {\n\n";

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (ends_with(files[i].path, ".html")) refuse_inline_scripts(files[i].content, files[i].path);
    out << "// " << files[i].path << "\nconstexpr char file_" << i
        << "[] = " << cpp_literal(brotli(files[i].content, files[i].path)) << ";\n\n";
  }
  out << "constexpr EmbeddedFile files[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out << "    {" << cpp_literal(files[i].path) << ", {file_" << i << ", sizeof(file_" << i << ") - 1}, "
        << files[i].content.size() << "},\n";
  out << "};\n\n";

  std::vector<const File*> scripts = scripts_in_hash_order(files);
  if (!scripts.empty()) {
    out << "constexpr std::string_view script_hashes[] = {\n";
    for (const File* script : scripts)
      out << "    " << cpp_literal(script_hash(script->content)) << ", // " << script->path << "\n";
    out << "};\n\n";
  }

  // No page holds an inline script (refused above), so every page's own list is empty.
  out << "constexpr PageHashes page_hashes[] = {\n";
  for (const File& file : files)
    if (ends_with(file.path, ".html")) out << "    {" << cpp_literal(file.path) << ", {}},\n";
  out << "};\n\n";

  std::vector<unsigned char> rgba = icon_pixels(icon);
  out << "constexpr std::uint8_t icon_rgba[window_icon_bytes] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << int(rgba[i]) << ",";
  out << "\n};\n\n} // namespace\n\n"
      << "const InterfaceFilesTable& embedded_interface_files() {\n"
      << "  static const InterfaceFilesTable table{files, " << (scripts.empty() ? "{}" : "script_hashes")
      << ", page_hashes};\n  return table;\n}\n\n"
      << "std::span<const std::uint8_t, window_icon_bytes> embedded_window_icon() { return icon_rgba; }\n\n"
      << "} // namespace velmo\n";
  return out.str();
}

bool is_command_word(const std::string& word) {
  return !word.empty() &&
         std::ranges::all_of(word, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string string_list(const std::string& name, const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string out = "constexpr std::string_view " + name + "[] = {\n";
  for (const std::string& item : items) out += "    " + cpp_literal(item) + ",\n";
  return out + "};\n\n";
}

std::vector<std::string> patterns(const nlohmann::json& capability, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : capability.at(key)) {
    std::string pattern = item.get<std::string>();
    if (pattern.empty()) throw Failure(std::string("an empty pattern in \"") + key + "\"");
    out.push_back(pattern);
  }
  return out;
}

std::string capability_source(const fs::path& path) {
  nlohmann::json capability = nlohmann::json::parse(read_all(path));
  if (capability.at("context") != "local") throw Failure("only a \"local\" context is supported");
  std::vector<std::string> windows = patterns(capability, "windows");
  std::vector<std::string> webviews = patterns(capability, "webviews");

  std::set<std::string> commands;
  for (const auto& [module, names] : capability.at("commands").items()) {
    if (!is_command_word(module)) throw Failure("bad module name \"" + module + "\"");
    for (const auto& name : names) {
      std::string command = name.get<std::string>();
      if (!is_command_word(command)) throw Failure("bad command name \"" + command + "\" in " + module);
      if (!commands.insert("plugin:" + module + "|" + command).second)
        throw Failure("\"" + command + "\" is listed twice in " + module);
    }
  }

  std::ostringstream out;
  out << "// Generated by velmo_embed from " << path.filename().string()
      << "; do not edit.\n#include \"config/embedded.hpp\"\n\nnamespace velmo {\nnamespace {\n\n"
      << string_list("windows", windows) << string_list("webviews", webviews)
      << string_list("commands", {commands.begin(), commands.end()}) << "} // namespace\n\n"
      << "const CapabilityTable& interface_capability() {\n  static const CapabilityTable table{"
      << (windows.empty() ? "{}" : "windows") << ", " << (webviews.empty() ? "{}" : "webviews") << ", "
      << (commands.empty() ? "{}" : "commands") << "};\n  return table;\n}\n\n} // namespace velmo\n";
  return out.str();
}

int usage() {
  std::cerr << "usage: velmo_embed interface DIST_DIR ICON_PNG OUT_CPP\n"
               "       velmo_embed capability CAPABILITY_JSON OUT_CPP\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "interface") {
      write_all(args[3], interface_source(args[1], args[2]));
      return 0;
    }
    if (args.size() == 3 && args[0] == "capability") {
      write_all(args[2], capability_source(args[1]));
      return 0;
    }
    return usage();
  } catch (const std::exception& error) {
    std::cerr << "velmo_embed: " << (args.size() > 1 ? args[1] + ": " : "") << error.what() << "\n";
    return 1;
  }
}
