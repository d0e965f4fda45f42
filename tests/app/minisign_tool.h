// Keys made and files signed by Debian's `minisign` tool at test time, for the tests of our own
// minisign reader and of the updater. Each key pair lives in its own fresh folder.
#pragma once

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::test {

// Copies the file's bytes through its stream buffer in binary mode, so a key or signature file
// comes back byte for byte with its line endings untouched.
inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Opens with truncation, so writing a shorter input after a longer one leaves none of the earlier
// bytes behind.
inline void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64_of(std::string_view bytes) {
  // Four Base64 characters for every three input bytes, rounded up, plus one byte for the
  // terminating NUL that EVP_EncodeBlock writes; for example, 5 bytes give 4 * ((5 + 2) / 3) + 1 =
  // 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the encoded length without the NUL, so resizing to it drops the
  // terminator: 5 bytes leave 8 characters.
  out.resize(static_cast<size_t>(length));
  return out;
}

inline void run_tool(const std::string& command) {
  // The command's output is thrown away, and any nonzero result from std::system raises an
  // exception that names the whole command.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

class MinisignKeyPair {
 public:
  explicit MinisignKeyPair(std::filesystem::path folder) : folder_(std::move(folder)) {
    // Wiping the folder first means each pair starts from an empty folder, so no key from an
    // earlier run is picked up; -W makes a key with no password, so signing never prompts.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    run_tool("minisign -G -W -p '" + public_path().string() + "' -s '" + secret_path().string() +
             "'");
  }
  ~MinisignKeyPair() {
    std::error_code ignored;
    // The error_code overload is used because a destructor must not throw if removal fails.
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path public_path() const { return folder_ / "key.pub"; }
  std::filesystem::path secret_path() const { return folder_ / "key.sec"; }
  std::string public_file() const { return read_whole_file(public_path()); }
  // Encodes the whole public key file, its comment line included, not just the key line.
  std::string public_base64() const { return base64_of(public_file()); }

  // The signature file of `data`: prehashed ("ED", the tool's default) or legacy ("Ed").
  std::string sign(std::string_view data, bool legacy = false,
                   const std::string& trusted_comment = "release of the test") const {
    // Every call writes to the same two files in the folder, so each signature replaces the one
    // before and only the latest is on disk.
    const std::filesystem::path file = folder_ / "data";
    const std::filesystem::path signature = folder_ / "data.minisig";
    write_whole_file(file, data);
    // -l asks for the legacy signature, -x names the output file and -t sets the trusted comment;
    // each path and the comment go inside single quotes for the shell.
    run_tool(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + secret_path().string() +
             "' -m '" + file.string() + "' -x '" + signature.string() + "' -t '" + trusted_comment +
             "'");
    return read_whole_file(signature);
  }

 private:
  // Owned by the key pair: removed when it is constructed and again when it is destroyed.
  std::filesystem::path folder_;
};

}  // namespace qv::test
