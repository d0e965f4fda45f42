// Build-time tool: walks the front end's build output and writes a C++ source that holds every
// file Brotli-compressed in a perfect-hash table (qv::app::AssetTable), with the SHA-256 script
// hashes of the ".js" files.
//
// Usage: qv_embed_assets <folder> <output.cpp> <symbol>. Run by the build, single-threaded; any
// failure (unreadable folder or file, compression) prints a line and exits with code 1.
//
// A folder is embedded only whole: it must hold "index.html", and every file that the document's
// <script src> and <link href> name on the site's own root must be in it, so a front end that a
// failed or interrupted build left half-written fails the build instead of shipping a blank
// window. The source is written beside the output and renamed over it, so a failure never leaves
// a torn source that a later build takes as up to date.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/asset_table.h"

namespace {

struct File {
  std::string key;
  std::string compressed;
  std::string script_hash;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "embed_assets: cannot read " << path << "\n";
    std::exit(1);
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string compress(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "embed_assets: compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  const int encoded_length = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), encoded_length) + "'";
}

// The root-relative addresses ("/assets/app.js", not "//host/x" or "https://...") that the
// document's <script src=...> and <link href=...> tags name, without query or fragment.
std::vector<std::string> named_site_files(const std::string& html) {
  std::vector<std::string> names;
  for (size_t tag = html.find('<'); tag != std::string::npos; tag = html.find('<', tag + 1)) {
    const size_t end = html.find('>', tag);
    if (end == std::string::npos) break;
    const std::string text = html.substr(tag + 1, end - tag - 1);
    std::string attribute;
    if (text.rfind("script", 0) == 0)
      attribute = " src=\"";
    else if (text.rfind("link", 0) == 0)
      attribute = " href=\"";
    else
      continue;
    const size_t start = text.find(attribute);
    if (start == std::string::npos) continue;
    const size_t value = start + attribute.size();
    const size_t close = text.find('"', value);
    if (close == std::string::npos) continue;
    std::string name = text.substr(value, close - value);
    name = name.substr(0, name.find_first_of("?#"));
    if (name.size() > 1 && name[0] == '/' && name[1] != '/') names.push_back(name);
  }
  return names;
}

std::string c_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: qv_embed_assets <folder> <output.cpp> <symbol>\n";
    return 1;
  }
  const std::filesystem::path root = argv[1];
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file()) paths.push_back(it->path());
  }
  if (error) {
    std::cerr << "embed_assets: cannot walk " << root << ": " << error.message() << "\n";
    return 1;
  }
  std::sort(paths.begin(), paths.end());

  // Each file's key, its path on the site: "/assets/app.js".
  std::vector<std::string> keys;
  for (const auto& path : paths)
    keys.push_back("/" + path.lexically_relative(root).generic_string());
  const std::set<std::string> key_set(keys.begin(), keys.end());
  const auto holds = [&](const std::string& key) { return key_set.count(key) != 0; };
  if (!holds("/index.html")) {
    std::cerr << "embed_assets: " << root << " holds no index.html\n";
    return 1;
  }
  for (const std::string& name : named_site_files(read_file(root / "index.html"))) {
    if (!holds(name)) {
      std::cerr << "embed_assets: index.html names " << name << ", which " << root
                << " does not hold\n";
      return 1;
    }
  }

  std::vector<File> files;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string bytes = read_file(paths[i]);
    File file;
    file.key = keys[i];
    file.compressed = compress(bytes);
    if (paths[i].extension() == ".js") file.script_hash = script_hash(bytes);
    files.push_back(std::move(file));
  }

  // A seed under which every key has a slot of its own, in a table twice the file count.
  size_t slot_count = 1;
  while (slot_count < files.size() * 2) slot_count *= 2;
  uint64_t seed = 0;
  std::vector<int> slots;
  for (;; ++seed) {
    if (seed == 1000000) {
      std::cerr << "embed_assets: no collision-free seed found\n";
      return 1;
    }
    slots.assign(slot_count, -1);
    bool clash = false;
    for (size_t i = 0; i < files.size() && !clash; ++i) {
      int& slot = slots[qv::app::asset_slot_hash(seed, files[i].key) % slot_count];
      clash = slot != -1;
      slot = static_cast<int>(i);
    }
    if (!clash) break;
  }

  const std::filesystem::path output = argv[2];
  std::filesystem::path partial = output;
  partial += ".partial";
  std::ofstream out(partial, std::ios::binary);
  out << "// Generated by qv_embed_assets from " << root.generic_string() << "; do not edit.\n"
      << "#include \"app/asset_table.h\"\n\nnamespace {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "const unsigned char kData" << i << "[] = {";
    const std::string& data = files[i].compressed;
    for (size_t k = 0; k < data.size(); ++k) {
      if (k % 32 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(data[k])) << ",";
    }
    out << "};\n";
  }
  out << "const qv::app::EmbeddedAsset kSlots[] = {\n";
  for (size_t s = 0; s < slot_count; ++s) {
    if (slots[s] < 0) {
      out << "    {nullptr, nullptr, 0},\n";
    } else {
      const File& file = files[static_cast<size_t>(slots[s])];
      out << "    {" << c_string(file.key) << ", kData" << slots[s] << ", "
          << file.compressed.size() << "},\n";
    }
  }
  out << "};\nconst char* const kScriptHashes[] = {\n";
  size_t hash_count = 0;
  for (const File& file : files) {
    if (file.script_hash.empty()) continue;
    out << "    " << c_string(file.script_hash) << ",\n";
    ++hash_count;
  }
  out << "    nullptr};\n}  // namespace\n\nextern const qv::app::AssetTable " << argv[3] << ";\n"
      << "const qv::app::AssetTable " << argv[3] << " = {kSlots, " << slot_count << ", " << seed
      << "u, " << files.size() << ", kScriptHashes, " << hash_count << "};\n";
  out.close();
  if (!out) {
    std::cerr << "embed_assets: cannot write " << partial << "\n";
    std::filesystem::remove(partial, error);
    return 1;
  }
  std::filesystem::rename(partial, output, error);
  if (error) {
    std::cerr << "embed_assets: cannot rename " << partial << ": " << error.message() << "\n";
    std::filesystem::remove(partial, error);
    return 1;
  }
  return 0;
}
