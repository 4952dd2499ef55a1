/*
 * Exercises the certificate store (Manager) against pairs copied from the test pool into fresh
 * temporary directories: which certificate a server name selects, the exact log lines a directory
 * scan writes, a store driven through successive reloads, the unvalidated raw pair list, and
 * lookups racing reloads. Each test loads with LoadCerts under CaptureConsoleLines, naming a base
 * domain, then checks GetCertificate, LoadedDomains or GetRawCerts. Every test needs the openssl
 * tool and a non-empty PoolDir.
 */
#include "tls/manager.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/console_capture.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "tls/cert_fixture.hpp"

namespace kestle::tls {
namespace {

namespace fs = std::filesystem;
using kestle::testing::CaptureConsoleLines;
using kestle::testing::ReadFile;
using kestle::testing::TempDir;
using kestle::testing::WriteFile;
using testing::CommonName;
using testing::CopyPair;
using testing::PoolDir;
using Lines = std::vector<std::string>;

class CertStore : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("openssl");
    ASSERT_FALSE(PoolDir().empty()) << "could not make the test certificates";
  }

  // The common name of the certificate chosen for `name`, or the error text.
  static std::string chosen(const Manager& m, std::string_view name) {
    // GetCertificate yields either a certificate holder or an error. Folding both into one string
    // lets each case compare a single expected value, whether it wants a common name or a failure
    // message.
    auto cert = m.GetCertificate(name);
    return cert ? CommonName((*cert)->leaf()) : "error: " + cert.error().message();
  }

  // Rebuilds the ERROR line LoadCerts logs when the base domain has no pair in `dir`. The escaped
  // bytes must match the logged text byte for byte.
  static std::string hint(const std::string& base, const std::string& dir) {
    return "ERROR No cert for the base domain *." + base + " (expected " + dir + "/" + base +
           ".pem) \xe2\x80\x94 run: mkcert -cert-file " + dir + "/" + base + ".pem -key-file " + dir + "/" + base +
           "-key.pem \"*." + base + "\"";
  }
};

TEST_F(CertStore, ChoosesMostSpecificStoredSuffixElseSmallestDomain) {
  TempDir dir;
  for (const char* domain : {"shop.test", "b.shop.test", "beta.test", "alpha.test"}) CopyPair(domain, dir.path());
  Manager m;
  CaptureConsoleLines([&] { m.LoadCerts(dir.path(), "shop.test"); });

  // Matching uses the longest stored suffix that starts on a label boundary. For "a.b.shop.test",
  // both b.shop.test and shop.test are suffixes, and the longer one wins. "xshop.test" ends in
  // shop.test but not after a dot, so it falls back to alpha.test, the first domain in sorted
  // order. Matching is case-sensitive and keeps a trailing dot.
  const std::pair<std::string, std::string> cases[] = {
      {"a.b.shop.test", "b.shop.test"},
      {"b.shop.test", "b.shop.test"},
      {"x.y.shop.test", "shop.test"},
      {"x.shop.test", "shop.test"},
      {"shop.test", "shop.test"},
      {"beta.test", "beta.test"},
      // No stored suffix on a label boundary: the smallest domain answers.
      {"xshop.test", "alpha.test"},
      {"SHOP.TEST", "alpha.test"},
      {"shop.test.", "alpha.test"},
      {"test", "alpha.test"},
      {"other.example", "alpha.test"},
      {"", "alpha.test"},
      {".", "alpha.test"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(chosen(m, name), want) << "server name " << name;
  // LoadedDomains comes back sorted, not in copy order.
  EXPECT_EQ(m.LoadedDomains(), (Lines{"alpha.test", "b.shop.test", "beta.test", "shop.test"}));
}

TEST_F(CertStore, EmptyStoreRefusesEveryName) {
  TempDir dir;
  Manager m;
  EXPECT_EQ(CaptureConsoleLines([&] { m.LoadCerts(dir.path(), "localtest.me"); }),
            Lines{hint("localtest.me", dir.path())});
  EXPECT_EQ(chosen(m, "shop.test"), "error: no certificate found for shop.test");
  // The message embeds the requested name verbatim, so an empty name leaves the text ending in
  // "for ".
  EXPECT_EQ(chosen(m, ""), "error: no certificate found for ");
  EXPECT_TRUE(m.LoadedDomains().empty());
}

TEST_F(CertStore, DirectoryScanLogLines) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> setup;
    Lines log;  // "{dir}" stands for the directory
    Lines loaded;
  };
  // Each case runs in its own new directory with alpha.test as the base domain.
  const Case cases[] = {
      {"a key file alone names no domain and logs nothing",
       [](const std::string& d) {
         CopyPair("alpha.test", d);
         // A key with no certificate beside it is not treated as a domain at all.
         fs::copy_file(PoolDir() + "/shop.test-key.pem", d + "/shop.test-key.pem");
       },
       {"INFO  Loaded cert for *.alpha.test"},
       {"alpha.test"}},
      {"a certificate without its key is skipped",
       [](const std::string& d) {
         CopyPair("alpha.test", d);
         fs::copy_file(PoolDir() + "/shop.test.pem", d + "/shop.test.pem");
       },
       {"WARN  Cert shop.test.pem has no matching shop.test-key.pem, skipping", "INFO  Loaded cert for *.alpha.test"},
       {"alpha.test"}},
      {"other files are ignored, entries are not told apart by type",
       [](const std::string& d) {
         CopyPair("alpha.test", d);
         WriteFile(d + "/README", "certificates\n");
         // Only the .pem suffix marks a certificate, so this .crt copy is never seen.
         fs::copy_file(PoolDir() + "/shop.test.pem", d + "/shop.test.crt");
         // A directory named like a certificate is still taken as one. Its key exists, so loading
         // is attempted and fails on the read.
         fs::create_directory(d + "/sub.test.pem");
         fs::copy_file(PoolDir() + "/shop.test-key.pem", d + "/sub.test-key.pem");
       },
       {"INFO  Loaded cert for *.alpha.test",
        "ERROR Failed to load cert for *.sub.test: read {dir}/sub.test.pem: is a directory"},
       {"alpha.test"}},
      {"a key that belongs to another certificate",
       [](const std::string& d) {
         CopyPair("alpha.test", d);
         fs::copy_file(PoolDir() + "/shop.test.pem", d + "/shop.test.pem");
         fs::copy_file(PoolDir() + "/b.shop.test-key.pem", d + "/shop.test-key.pem");
       },
       {"INFO  Loaded cert for *.alpha.test",
        "ERROR Failed to load cert for *.shop.test: private key does not match the certificate"},
       {"alpha.test"}},
      {"an unreadable directory",
       [](const std::string& d) { fs::remove(d); },
       {"ERROR Failed to read certs dir {dir}: open {dir}: no such file or directory",
        "ERROR No cert for the base domain *.alpha.test (expected {dir}/alpha.test.pem) \xe2\x80\x94 run: mkcert "
        "-cert-file {dir}/alpha.test.pem -key-file {dir}/alpha.test-key.pem \"*.alpha.test\""},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    // A subdirectory of temp, so the "unreadable directory" setup can remove it.
    const std::string dir = temp / "certs";
    fs::create_directory(dir);
    c.setup(dir);
    Lines want;
    for (std::string line : c.log) {
      // Replaces every "{dir}" placeholder; 5 is the placeholder's length.
      for (auto at = line.find("{dir}"); at != std::string::npos; at = line.find("{dir}")) line.replace(at, 5, dir);
      want.push_back(line);
    }
    Manager m;
    EXPECT_EQ(CaptureConsoleLines([&] { m.LoadCerts(dir, "alpha.test"); }), want);
    EXPECT_EQ(m.LoadedDomains(), c.loaded);
  }
}

// One store through a series of reloads, the way the configuration loop
// drives it: failures repeat, replacements are silent, deletions keep the
// last certificate in use while the raw list follows the disk.
TEST_F(CertStore, ReloadsReplaceSilentlyAndNeverForget) {
  TempDir dir;
  const std::string d = dir.path();
  CopyPair("shop.test", d);
  // bad.test gets alpha.test's key, so this pair fails on every reload and its ERROR line repeats
  // each time.
  fs::copy_file(PoolDir() + "/bad.test.pem", d + "/bad.test.pem");
  fs::copy_file(PoolDir() + "/alpha.test-key.pem", d + "/bad.test-key.pem");
  const std::string bad = "ERROR Failed to load cert for *.bad.test: private key does not match the certificate";
  Manager m;

  // Pairs are logged in domain order, with the missing-base hint last.
  EXPECT_EQ(CaptureConsoleLines([&] { m.LoadCerts(d, "localtest.me"); }),
            (Lines{bad, "INFO  Loaded cert for *.shop.test", hint("localtest.me", d)}));
  auto first = m.GetCertificate("x.shop.test");
  ASSERT_TRUE(first.has_value());

  // New files for shop.test and the base domain's pair appear.
  CopyPair("shop.test", d, /*second_generation=*/true);
  CopyPair("localtest.me", d);
  // Replacing an already-loaded pair logs nothing. Only the newly present localtest.me pair gets
  // an INFO line, and the hint disappears.
  EXPECT_EQ(CaptureConsoleLines([&] { m.LoadCerts(d, "localtest.me"); }),
            (Lines{bad, "INFO  Loaded cert for *.localtest.me"}));
  auto second = m.GetCertificate("x.shop.test");
  ASSERT_TRUE(second.has_value());
  const auto v2 = Certificate::LoadFiles(PoolDir() + "/v2/shop.test.pem", PoolDir() + "/v2/shop.test-key.pem");
  ASSERT_TRUE(v2.has_value());
  // X509_cmp returns 0 for identical certificates, proving the second generation replaced the
  // first.
  EXPECT_EQ(X509_cmp((*second)->leaf(), (*v2)->leaf()), 0) << "the new certificate is served";
  EXPECT_NE(X509_cmp((*second)->leaf(), (*first)->leaf()), 0);

  // A broken replacement keeps the certificate that loaded before.
  fs::copy_file(PoolDir() + "/alpha.test-key.pem", d + "/shop.test-key.pem", fs::copy_options::overwrite_existing);
  EXPECT_EQ(CaptureConsoleLines([&] { m.LoadCerts(d, "localtest.me"); }),
            (Lines{bad, "ERROR Failed to load cert for *.shop.test: private key does not match the certificate"}));
  // The failed replacement leaves the previously loaded entry in place.
  EXPECT_EQ(m.GetCertificate("x.shop.test").value(), *second);

  // Deleted files: still served and listed, but gone from the raw list.
  fs::remove(d + "/shop.test.pem");
  fs::remove(d + "/shop.test-key.pem");
  // Missing files produce no log line and no removal from the store.
  EXPECT_EQ(CaptureConsoleLines([&] { m.LoadCerts(d, "localtest.me"); }), Lines{bad});
  EXPECT_EQ(m.GetCertificate("x.shop.test").value(), *second);
  EXPECT_EQ(m.LoadedDomains(), (Lines{"localtest.me", "shop.test"}));

  std::vector<RawCert> raw;
  // GetRawCerts rereads the directory and logs nothing when every pair has both files.
  EXPECT_TRUE(CaptureConsoleLines([&] { raw = m.GetRawCerts(d); }).empty());
  // The raw list is not validated: the mismatched pair is in it.
  const std::vector<RawCert> want{
      {ReadFile(d + "/bad.test.pem"), ReadFile(d + "/bad.test-key.pem"), "bad.test"},
      {ReadFile(d + "/localtest.me.pem"), ReadFile(d + "/localtest.me-key.pem"), "localtest.me"},
  };
  // Only pairs still on disk appear, in domain order, including the mismatched bad.test pair.
  EXPECT_EQ(raw, want);
}

TEST_F(CertStore, RawCertsLeaveOutUnreadablePairsSilently) {
  TempDir dir;
  const std::string d = dir.path();
  CopyPair("alpha.test", d);
  fs::copy_file(PoolDir() + "/shop.test.pem", d + "/shop.test.pem");
  // A directory in place of the key makes the pair unreadable, so it is dropped without any log
  // line. beta.test, lacking a key entirely, warns instead.
  fs::create_directory(d + "/shop.test-key.pem");
  fs::copy_file(PoolDir() + "/beta.test.pem", d + "/beta.test.pem");
  Manager m;
  std::vector<RawCert> raw;
  EXPECT_EQ(CaptureConsoleLines([&] { raw = m.GetRawCerts(d); }),
            Lines{"WARN  Cert beta.test.pem has no matching beta.test-key.pem, skipping"});
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].Domain, "alpha.test");
  // GetRawCerts never alters what LoadCerts stored.
  EXPECT_TRUE(m.LoadedDomains().empty()) << "the raw list never touches the store";
}

// Handshake-side lookups run on many threads while the configuration task
// reloads; every lookup sees a complete store (run under TSan too).
TEST_F(CertStore, LookupsRunAlongsideReloads) {
  TempDir dir;
  CopyPair("shop.test", dir.path());
  CopyPair("alpha.test", dir.path());
  Manager m;
  CaptureConsoleLines([&] { m.LoadCerts(dir.path(), "shop.test"); });

  // done stops the readers; wrong counts every inconsistent observation across all of them.
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto cert = m.GetCertificate("a.shop.test");
        // Both generations carry common name shop.test, so any failed lookup or different name
        // means a reader saw a partly replaced store.
        if (!cert || CommonName((*cert)->leaf()) != "shop.test") ++wrong;
        // The reloads never add or drop a domain, so the list must always have exactly two
        // entries.
        if (m.LoadedDomains().size() != 2) ++wrong;
      }
    });
  }
  CaptureConsoleLines([&] {
    for (int i = 0; i < 20; ++i) {
      // Alternating generations makes every reload actually replace the shop.test certificate.
      CopyPair("shop.test", dir.path(), /*second_generation=*/i % 2 == 0);
      m.LoadCerts(dir.path(), "shop.test");
    }
  });
  // Set only after all twenty reloads, so readers overlap every one of them.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestle::tls
