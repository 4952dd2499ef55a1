#pragma once

#include <functional>
#include <string>

namespace kestle::testing {

/// A fresh directory under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// `path()/name`.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

/// Makes a test CA in `dir` (ca.pem, ca-key.pem) once per directory and a
/// certificate pair `<domain>.pem` / `<domain>-key.pem` signed by it for the
/// names `domain` and `*.domain`. Returns false when openssl fails.
bool MakeCertPair(const std::string& dir, const std::string& domain, const std::string& ca_dir);

/// Replays a fuzz target's corpus (fuzz/corpus/<target>): calls `replay` with
/// each input's file name and bytes, under a trace that names the file. Fails
/// the test when the folder is missing or holds no input.
void ReplayFuzzCorpus(const std::string& target,
                      const std::function<void(const std::string& name, const std::string& bytes)>& replay);

}  // namespace kestle::testing
