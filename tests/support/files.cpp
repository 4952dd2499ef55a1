/*
 * Helpers for tests that need files: a temporary directory removed with its whole tree, whole-file
 * read and write, an openssl-made test CA with certificate pairs, and a loop over a fuzz target's
 * corpus. MakeCertPair runs openssl through RunCommand from the process helpers and looks only at
 * exit statuses.
 */
#include "support/files.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace kestle::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestle-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so the buffer must be writable; on success tmpl holds
  // the created directory's name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool MakeCertPair(const std::string& dir, const std::string& domain, const std::string& ca_dir) {
  struct stat st {};
  const std::string ca = ca_dir + "/ca.pem";
  const std::string ca_key = ca_dir + "/ca-key.pem";
  // The CA is made only when ca.pem is missing, so every pair made with the same ca_dir shares one
  // CA.
  if (::stat(ca.c_str(), &st) != 0) {
    const auto r = RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj '/CN=kestle test CA' -keyout '" +
        ca_key + "' -out '" + ca + "' 2>&1");
    if (r.status != 0) return false;
  }
  const std::string cert = dir + "/" + domain + ".pem";
  const std::string key = dir + "/" + domain + "-key.pem";
  const std::string csr = dir + "/" + domain + ".csr.tmp";
  const std::string ext = dir + "/" + domain + ".ext.tmp";
  WriteFile(ext, "subjectAltName=DNS:" + domain + ",DNS:*." + domain + "\n");
  // The && runs the signing step only when the key and request step succeeded, and 2>&1 folds
  // openssl's messages into the captured output.
  const auto r =
      RunCommand("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + domain + "' -keyout '" +
                 key + "' -out '" + csr + "' 2>&1 && openssl x509 -req -in '" + csr + "' -CA '" + ca + "' -CAkey '" +
                 ca_key + "' -CAcreateserial -days 2 -extfile '" + ext + "' -out '" + cert + "' 2>&1");
  // The request, the extension file and the serial file that -CAcreateserial writes are removed
  // whether or not signing worked.
  std::remove(csr.c_str());
  std::remove(ext.c_str());
  std::remove((ca_dir + "/ca.srl").c_str());
  return r.status == 0;
}

void ReplayFuzzCorpus(const std::string& target,
                      const std::function<void(const std::string& name, const std::string& bytes)>& replay) {
  const std::filesystem::path dir = std::filesystem::path(KESTLE_SOURCE_DIR) / "fuzz" / "corpus" / target;
  // A failing ASSERT returns only from this helper, not from the calling test; the replay loop is
  // then skipped.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    replay(name, ReadFile(entry.path().string()));
    ++replayed;
  }
  EXPECT_GT(replayed, 0u) << dir;
}

}  // namespace kestle::testing
