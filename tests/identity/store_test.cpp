/*
 * Exercises loading, creating, normalising and repairing a device identity kept as a JSON file
 * with a peerless recovery copy beside it. Most tests share one pattern: create an identity in a
 * fresh temporary directory, change the files behind the store's back, load again, then compare
 * the result, the error text, the log lines and the bytes on disk. A directory snapshot proves
 * that a load wrote nothing. Two process-wide seams, a stage hook and a replaceable file writer,
 * simulate concurrent writers and full disks, so the fixture clears both after each test. Two
 * table tests at the end check PEM decoding and endpoint secret parsing without touching the disk.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <map>

#include "identity/codes.h"
#include "identity/store.h"
#include "test_util.h"
#include "text/app_dirs.h"
#include "text/files.h"

namespace tervin::identity {
namespace {

namespace fs = std::filesystem;

// LogCapture::has compares the logger name exactly, so this must equal the target the store logs
// under or the warning checks below fail.
constexpr std::string_view kTarget = "tervin_core::identity";

// A snapshot of every file in a directory: bytes and modification time.
struct FileState {
  std::string bytes;
  // Kept to nanoseconds so that rewriting a file with identical bytes still shows up as a change.
  struct timespec mtime;
  bool operator==(const FileState& o) const {
    return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
// Keyed by file name, so two snapshots compare equal whatever order the directory is listed in.
// The directory must exist, since the iterator throws otherwise.
std::map<std::string, FileState> snapshot(const fs::path& dir) {
  std::map<std::string, FileState> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st{};
    ::stat(e.path().c_str(), &st);
    out[e.path().filename().string()] = {test::read_file(e.path()), st.st_mtim};
  }
  return out;
}

// Returns the certificate's common name, or an empty string when the DER does not parse.
std::string subject_cn(const Bytes& der) {
  // d2i_X509 advances the pointer it is given, so it gets a separate variable rather than the
  // buffer's own pointer.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return {};
  // Zero-filled so that a subject without a common name yields an empty string; a name is cut at
  // 255 characters plus the terminator.
  char buf[256] = {};
  // The subject name belongs to x, so its text has to be copied out before X509_free.
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  X509_free(x);
  return buf;
}

// Gives each test its own temporary directory and helpers that address the store's files by name.
class StoreTest : public ::testing::Test {
 protected:
  // The hook and the writer are global, not part of the fixture. Left in place, they would fire in
  // the next test, and hooks that capture local variables by reference would then touch dead
  // objects.
  void TearDown() override {
    set_store_hook_for_testing({});
    set_file_writer_for_testing({});
  }
  // A subdirectory that the fixture does not create, so a first load also has to make the
  // directory itself.
  fs::path dir() const { return tmp_.path() / "cfg"; }
  fs::path file(std::string_view name) const { return dir() / std::string(name); }
  // Loads or creates, depending on what is already in dir(); the name only matters on creation, as
  // the restart test shows. EXPECT is used because ASSERT cannot appear in a function that returns
  // a value.
  DeviceIdentity create(std::optional<std::string> name = std::string("Desk")) {
    auto id = load_or_create_identity(dir(), name);
    EXPECT_TRUE(id) << id.error().display();
    return std::move(id).value();
  }
  // Rewrites one member of identity.json through the record.
  void edit_identity(const std::function<void(DeviceConfig&)>& change, std::string_view name = kIdentityFile) {
    auto c = read_device_config(test::read_file(file(name)));
    ASSERT_TRUE(c);
    change(*c);
    test::write_file(file(name), write_device_config(*c).value());
  }
  test::TempDir tmp_;
};

TEST_F(StoreTest, FirstStartWritesIdentityAndRecoveryCopy) {
  DeviceIdentity id = create();
  ASSERT_TRUE(fs::exists(file(kIdentityFile)));
  ASSERT_TRUE(fs::exists(file(kRecoveryFile)));
  EXPECT_FALSE(fs::exists(file(kDamagedFile)));
  EXPECT_EQ(id.device_name, "Desk");
  EXPECT_EQ(id.identity_path, file(kIdentityFile));
  // The code is a function of the public key, so it can be recomputed at any time; later tests
  // rely on this to check a replaced code.
  EXPECT_EQ(id.device_code, derive_device_code(id.endpoint_key.public_key()));
  EXPECT_EQ(id.device_code.size(), 9u);
  EXPECT_EQ(id.cert_fingerprint, sha256_hex(id.cert_der));
  EXPECT_EQ(subject_cn(id.cert_der), "Tervin-" + id.device_id);
  EXPECT_TRUE(id.trusted_peers.empty());
  EXPECT_TRUE(id.wan_config == wan::default_network_settings());

  auto stored = read_device_config(test::read_file(file(kIdentityFile)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->device_id, id.device_id);
  // The secret is stored as hex and the certificate and key as PEM, so each is compared after
  // conversion to the form held in memory.
  EXPECT_EQ(stored->endpoint_secret_hex, id.endpoint_key.secret_hex());
  EXPECT_EQ(stored->device_code, id.device_code);
  EXPECT_EQ(pem_to_der(stored->cert_pem).value(), id.cert_der);
  EXPECT_EQ(pem_to_der(stored->key_pem).value(), id.key_der);
  // The copy is the same record without peers.
  EXPECT_EQ(test::read_file(file(kRecoveryFile)), test::read_file(file(kIdentityFile)));
  EXPECT_NE(test::read_file(file(kRecoveryFile)).find("\"trusted_peers\": {}"), std::string::npos);

  // Private keys: owner-only files and directory.
  for (auto name : {kIdentityFile, kRecoveryFile}) {
    // Masking with perms::all drops the file type and compares the exact mode: 0600 for the files,
    // and below 0700 for the directory.
    EXPECT_EQ(fs::status(file(name)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Only the two files, no temporary left.
  EXPECT_EQ(snapshot(dir()).size(), 2u);
}

// The snapshot includes modification times, so even a rewrite of the same content would fail this
// test.
TEST_F(StoreTest, RestartReadsTheSameIdentityAndWritesNothing) {
  DeviceIdentity first = create();
  auto before = snapshot(dir());
  DeviceIdentity again = create(std::string("Other name"));
  EXPECT_EQ(snapshot(dir()), before);
  EXPECT_EQ(again.device_id, first.device_id);
  EXPECT_EQ(again.device_name, "Desk");  // the stored name wins
  EXPECT_EQ(again.cert_der, first.cert_der);
  EXPECT_EQ(again.key_der, first.key_der);
  EXPECT_EQ(again.cert_fingerprint, first.cert_fingerprint);
  EXPECT_EQ(again.endpoint_key.secret(), first.endpoint_key.secret());
  EXPECT_EQ(again.device_code, first.device_code);
}

// The copy is restored as a side effect of an ordinary load, while identity.json keeps both its
// bytes and its modification time.
TEST_F(StoreTest, MissingRecoveryCopyIsWrittenAtLoad) {
  create();
  auto id_before = snapshot(dir())[std::string(kIdentityFile)];
  fs::remove(file(kRecoveryFile));
  create();
  EXPECT_EQ(snapshot(dir())[std::string(kIdentityFile)], id_before);
  EXPECT_EQ(test::read_file(file(kRecoveryFile)), id_before.bytes);

  // A failing copy write is only logged.
  fs::remove(file(kRecoveryFile));
  // Every write fails from here on. The load can still succeed because identity.json is already
  // valid and needs no write.
  set_file_writer_for_testing([](const fs::path&, std::string_view) { return Result<void>(CoreError::io("disk full")); });
  test::LogCapture logs;
  auto id = load_or_create_identity(dir(), std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_TRUE(logs.has(kTarget, spdlog::level::warn, "Could not initialize identity recovery copy"));
  EXPECT_TRUE(logs.has(kTarget, spdlog::level::warn, "error=I/O error: disk full")) << logs.all();
}

TEST_F(StoreTest, DeviceNameFallsBackToEnvironmentThenDefault) {
  // A null pointer means the variable is unset, which differs from set but empty: only an unset
  // HOSTNAME lets COMPUTERNAME be used.
  struct Case {
    const char* hostname;
    const char* computername;
    std::string expected;
  } cases[] = {
      {"host-a", "comp-b", "host-a"},
      {"", "comp-b", ""},  // an empty HOSTNAME counts as set
      {nullptr, "comp-b", "comp-b"},
      {nullptr, nullptr, "Quenlor-PC"},
      {"\xff\xfe", nullptr, "Quenlor-PC"},  // not valid Unicode
  };
  int n = 0;
  for (const auto& c : cases) {
    c.hostname ? setenv("HOSTNAME", c.hostname, 1) : unsetenv("HOSTNAME");
    c.computername ? setenv("COMPUTERNAME", c.computername, 1) : unsetenv("COMPUTERNAME");
    // Each case gets a new directory (0, 1, 2 and so on), because in a reused one the stored name
    // would win over the environment.
    auto id = load_or_create_identity(tmp_.path() / std::to_string(n++), std::nullopt);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->device_name, c.expected);
  }
  unsetenv("HOSTNAME");
  unsetenv("COMPUTERNAME");
}

TEST_F(StoreTest, NormalisationAtLoad) {
  DeviceIdentity first = create();
  // A grouped code is kept as stored; memory holds the digits; nothing written.
  std::string grouped = first.device_code.substr(0, 3) + "-" + first.device_code.substr(3, 3) + "-" +
                        first.device_code.substr(6);
  // For a code of 123456789 the stored form is 123-456-789. It still holds nine digits, so the
  // load accepts it and has no reason to rewrite the file.
  edit_identity([&](DeviceConfig& c) { c.device_code = grouped; });
  auto before = snapshot(dir());
  DeviceIdentity id = create();
  EXPECT_EQ(id.device_code, first.device_code);
  EXPECT_EQ(snapshot(dir()), before);

  // A five-digit code is replaced by the derived one, in the file and the copy.
  edit_identity([&](DeviceConfig& c) { c.device_code = "12345"; });
  id = create();
  EXPECT_EQ(id.device_code, derive_device_code(id.endpoint_key.public_key()));
  // Both files are read back because a corrected record must reach the recovery copy too;
  // otherwise a later repair would bring back the old value.
  EXPECT_EQ(read_device_config(test::read_file(file(kIdentityFile)))->device_code, id.device_code);
  EXPECT_EQ(read_device_config(test::read_file(file(kRecoveryFile)))->device_code, id.device_code);

  // An empty secret makes a new key; a valid code stays although the key changed.
  edit_identity([&](DeviceConfig& c) {
    // Clearing the secret and setting a code unrelated to any key shows that the code is judged by
    // its form alone, not by whether it matches the key.
    c.endpoint_secret_hex.clear();
    c.device_code = "987654321";
  });
  id = create();
  EXPECT_NE(id.endpoint_key.secret(), first.endpoint_key.secret());
  EXPECT_EQ(id.device_code, "987654321");
  auto stored = read_device_config(test::read_file(file(kIdentityFile)));
  EXPECT_EQ(stored->endpoint_secret_hex, id.endpoint_key.secret_hex());
  EXPECT_EQ(read_device_config(test::read_file(file(kRecoveryFile)))->endpoint_secret_hex, stored->endpoint_secret_hex);
  // Loading once more proves that the new key was saved; if it were held only in memory, every
  // start would produce a different one.
  EXPECT_EQ(create().endpoint_key.secret(), id.endpoint_key.secret());

  // Stored servers are reset to the defaults; the direct-only switch stays.
  edit_identity([&](DeviceConfig& c) {
    c.wan_config.relay_url = "https://my-relay.example.test";
    c.wan_config.allow_insecure_tls = true;
    c.wan_config.direct_only_no_relay = true;
  });
  id = create();
  EXPECT_TRUE(id.wan_config.direct_only_no_relay);
  EXPECT_EQ(id.wan_config.relay_url, wan::default_network_settings().relay_url);
  auto w = read_device_config(test::read_file(file(kIdentityFile)))->wan_config;
  wan::WanConfig expected = wan::default_network_settings();
  expected.relay_auth_token.clear();  // the built-in token stays out of the file
  expected.direct_only_no_relay = true;
  // Comparing the whole configuration also covers allow_insecure_tls, which goes back to its
  // default along with the relay address.
  EXPECT_TRUE(w == expected);
}

// Between reading the file and writing a correction the store reads it again, and skips the write
// if the content changed. The caller still gets the corrected identity in memory.
TEST_F(StoreTest, ChangedRecordIsNotWrittenOverAnotherWritersFile) {
  create();
  // One digit is too short to be a valid code, which forces the load to want a write; without it
  // the reread stage would not matter here.
  edit_identity([](DeviceConfig& c) { c.device_code = "1"; });
  std::string other;
  // The callback runs inside the load, after the first read. It renames the device, so the second
  // read differs from the first.
  set_store_hook_for_testing([&](std::string_view stage) {
    if (stage != "load:reread") return;
    // Another process replaces the file between our two reads.
    edit_identity([](DeviceConfig& c) { c.device_name = "Renamed elsewhere"; });
    other = test::read_file(file(kIdentityFile));
  });
  DeviceIdentity id = create();
  EXPECT_EQ(id.device_code.size(), 9u);
  // Equality also proves that the hook ran, since other would otherwise still be empty. The file
  // keeps the new name and the short code.
  EXPECT_EQ(test::read_file(file(kIdentityFile)), other);
}

TEST_F(StoreTest, InvalidEndpointSecretFailsAndWritesNothing) {
  create();
  // 62 hex digits are 31 bytes, one short of a key. Unlike an empty secret, which is replaced by a
  // new key, a malformed one is an error, so a damaged key is never silently swapped for another
  // identity.
  edit_identity([](DeviceConfig& c) { c.endpoint_secret_hex = std::string(62, 'a'); });
  auto before = snapshot(dir());
  auto r = load_or_create_identity(dir(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "TLS / crypto error: invalid identity endpoint key");
  EXPECT_EQ(snapshot(dir()), before);
}

// Covers text that is well-formed JSON but not a usable record: wrong top-level type, wrong value
// type, missing members and a repeated member. These fail outright and do not start a repair, even
// though a good recovery copy is present.
TEST_F(StoreTest, UnfitIdentityFailsAndWritesNothing) {
  DeviceIdentity id = create();
  const std::string good = test::read_file(file(kIdentityFile));
  const std::string cut = good.substr(0, good.size() - 1);  // drop the final brace
  for (std::string bad : {std::string("[]"), std::string("null"),
                          cut + ",\"device_code\": 123456789}",
                          std::string("{\"device_id\":\"x\",\"device_name\":\"y\",\"cert_pem\":\"z\"}"),
                          cut + ",\"device_id\": \"again\"}"}) {
    test::write_file(file(kIdentityFile), bad);
    auto before = snapshot(dir());
    auto r = load_or_create_identity(dir(), std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::Tls);
    // rfind with position 0 can only match at the start, so this is a prefix test; the parser's
    // own detail after the prefix is left open.
    EXPECT_EQ(r.error().display().rfind("TLS / crypto error: invalid identity.json: ", 0), 0u) << r.error().display();
    EXPECT_EQ(snapshot(dir()), before);
    // The secret never shows in the error text.
    EXPECT_EQ(r.error().display().find(id.endpoint_key.secret_hex()), std::string::npos);
  }
}

// Text that is not well-formed JSON takes the other path: the bad bytes are set aside, and
// identity.json is rebuilt from the recovery copy.
TEST_F(StoreTest, NotWellFormedIdentityIsRepairedFromTheCopy) {
  DeviceIdentity first = create();
  TrustedPeer p;
  p.device_id = "peer";
  p.device_name = "Peer";
  // Puts a peer into identity.json before it is damaged, so that the empty peer list checked after
  // the repair means something.
  ASSERT_TRUE(upsert_trusted_peer(first, p));
  const std::string good = test::read_file(file(kIdentityFile));
  // In order: cut in half, empty, a leading byte order mark, and two kinds of trailing text. Each
  // input starts again from good, so one round does not depend on the repair of the round before.
  for (std::string bad : {good.substr(0, good.size() / 2), std::string(), "\xef\xbb\xbf" + good, good + "x",
                          good + "}"}) {
    test::write_file(file(kIdentityFile), bad);
    test::LogCapture logs;
    auto r = load_or_create_identity(dir(), std::nullopt);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->device_id, first.device_id);
    EXPECT_EQ(r->endpoint_key.secret(), first.endpoint_key.secret());
    EXPECT_EQ(r->device_code, first.device_code);
    EXPECT_TRUE(r->trusted_peers.empty());  // peers must pair again
    // Holds in each round, so a later repair replaces the damaged file left by an earlier one.
    EXPECT_EQ(test::read_file(file(kDamagedFile)), bad);
    EXPECT_EQ(test::read_file(file(kIdentityFile)), test::read_file(file(kRecoveryFile)));
    EXPECT_TRUE(logs.has(kTarget, spdlog::level::warn, "Restored damaged identity.json; peers must pair again"));
    for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find(first.endpoint_key.secret_hex()), std::string::npos);
    // The repaired file loads cleanly next time without writing.
    auto before = snapshot(dir());
    ASSERT_TRUE(load_or_create_identity(dir(), std::nullopt));
    EXPECT_EQ(snapshot(dir()), before);
  }
}

// When there is nothing to restore from, the broken file stays where it is and no damaged copy
// appears, leaving the evidence untouched for a later attempt.
TEST_F(StoreTest, RepairWithoutCopyFailsWithIo) {
  create();
  fs::remove(file(kRecoveryFile));
  test::write_file(file(kIdentityFile), "{\"device_id\":");
  auto r = load_or_create_identity(dir(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_NE(r.error().display().find("No such file or directory"), std::string::npos) << r.error().display();
  EXPECT_EQ(test::read_file(file(kIdentityFile)), "{\"device_id\":");
  EXPECT_FALSE(fs::exists(file(kDamagedFile)));
}

TEST_F(StoreTest, EachRepairCheckFailsWithItsText) {
  // The change is applied to the recovery copy, not to identity.json. The copy is held to stricter
  // rules than a normal load: there an empty secret or a five-digit code is replaced, here either
  // one stops the repair.
  struct Case {
    const char* label;
    std::function<void(DeviceConfig&)> change;
    std::string expected;  // prefix of the display text
  } cases[] = {
      {"no id", [](DeviceConfig& c) { c.device_id.clear(); }, "TLS / crypto error: incomplete identity recovery copy"},
      {"no secret", [](DeviceConfig& c) { c.endpoint_secret_hex.clear(); },
       "TLS / crypto error: incomplete identity recovery copy"},
      {"bad secret", [](DeviceConfig& c) { c.endpoint_secret_hex = "zz"; },
       "TLS / crypto error: incomplete identity recovery copy"},
      {"short code", [](DeviceConfig& c) { c.device_code = "12345"; },
       "TLS / crypto error: incomplete identity recovery copy"},
      {"no cert", [](DeviceConfig& c) { c.cert_pem = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"; },
       "TLS / crypto error: incomplete identity recovery copy"},
      {"bad cert base64", [](DeviceConfig& c) { c.cert_pem = "-----BEGIN CERTIFICATE-----\nA*==\n"; },
       "TLS / crypto error: invalid PEM base64: "},
      {"no key", [](DeviceConfig& c) { c.key_pem.clear(); }, "TLS / crypto error: incomplete identity recovery copy"},
      {"bad key base64", [](DeviceConfig& c) { c.key_pem = "QUJD\nRA"; }, "TLS / crypto error: invalid PEM base64: "},
      // Order: the first failing check is reported.
      {"no id and bad cert", [](DeviceConfig& c) {
         // Paired with the case two below, this fixes the order: the id and the code are checked
         // before the certificate is decoded, and the certificate is decoded before the key is
         // looked at.
         c.device_id.clear();
         c.cert_pem = "!";
       }, "TLS / crypto error: incomplete identity recovery copy"},
      {"short code and bad cert", [](DeviceConfig& c) {
         c.device_code = "1";
         c.cert_pem = "!";
       }, "TLS / crypto error: incomplete identity recovery copy"},
      {"bad cert and no key", [](DeviceConfig& c) {
         c.cert_pem = "!";
         c.key_pem.clear();
       }, "TLS / crypto error: invalid PEM base64: "},
  };
  create();
  const std::string good_copy = test::read_file(file(kRecoveryFile));
  // Cut inside a string, so it is not well-formed and each load goes to repair.
  const std::string damaged = "{\"device_id\": \"trunc";
  for (const auto& c : cases) {
    // Starts from the good copy each time; without this the changes would pile up, and the first
    // one would decide all later results.
    test::write_file(file(kRecoveryFile), good_copy);
    edit_identity(c.change, kRecoveryFile);
    test::write_file(file(kIdentityFile), damaged);
    auto before = snapshot(dir());
    auto r = load_or_create_identity(dir(), std::nullopt);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().display().rfind(c.expected, 0), 0u) << c.label << ": " << r.error().display();
    // A rejected copy must leave all files as they were, so every check has to run before the
    // first write.
    EXPECT_EQ(snapshot(dir()), before) << c.label;
  }

  // A copy that does not parse, well-formed or not.
  for (std::string copy : {std::string("{"), std::string("{\"device_id\": 1}"), std::string()}) {
    // Broken JSON and well-formed but unfit JSON give the same prefix here, whereas for
    // identity.json the two cases take different paths.
    test::write_file(file(kRecoveryFile), copy);
    test::write_file(file(kIdentityFile), damaged);
    auto r = load_or_create_identity(dir(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("TLS / crypto error: invalid recovery copy: ", 0), 0u) << r.error().display();
    EXPECT_FALSE(fs::exists(file(kDamagedFile)));
  }
}

// The repair reads identity.json again before replacing it. A mismatch fails the load, unlike the
// ordinary load above, because here there is no parsed identity to fall back on.
TEST_F(StoreTest, RepairGivesUpWhenTheFileChangesMeanwhile) {
  create();
  test::write_file(file(kIdentityFile), "{");
  set_store_hook_for_testing([&](std::string_view stage) {
    // The first read saw a single brace and the second sees this longer text, so the repair stops
    // and the new content survives.
    if (stage == "repair:reread") test::write_file(file(kIdentityFile), "{\"other\"");
  });
  auto r = load_or_create_identity(dir(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "TLS / crypto error: identity changed during recovery");
  EXPECT_EQ(test::read_file(file(kIdentityFile)), "{\"other\"");
  EXPECT_FALSE(fs::exists(file(kDamagedFile)));
}

TEST_F(StoreTest, RecoveryWriteFailureAfterIdentityWriteIsOnlyLogged) {
  // Fails only the recovery file and passes other paths to the real atomic writer, so
  // identity.json is really on disk when the second write fails.
  set_file_writer_for_testing([](const fs::path& p, std::string_view bytes) -> Result<void> {
    if (p.filename() == kRecoveryFile) return CoreError::io("read-only file system");
    return text::write_file_atomically(p, bytes);
  });
  test::LogCapture logs;
  auto id = load_or_create_identity(dir(), std::string("x"));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_TRUE(fs::exists(file(kIdentityFile)));
  EXPECT_FALSE(fs::exists(file(kRecoveryFile)));
  EXPECT_TRUE(logs.has(kTarget, spdlog::level::warn, "Could not refresh identity recovery copy"));

  // A failed identity.json write at creation fails the load.
  fs::remove_all(dir());
  // The directory was just removed, so this is a first start again. An identity that could not be
  // saved must not be returned, since the next start would create a different one.
  set_file_writer_for_testing([](const fs::path&, std::string_view) { return Result<void>(CoreError::io("nope")); });
  auto r = load_or_create_identity(dir(), std::string("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: nope");
}

TEST_F(StoreTest, BrokenOverrideFileFallsBackToBuiltinServers) {
  // Normally the store makes this directory; here it must exist beforehand to hold the override
  // file.
  fs::create_directories(dir());
  test::write_file(dir() / "network-override.json", "{not json");
  test::LogCapture logs;
  DeviceIdentity id = create();
  EXPECT_TRUE(logs.has(kTarget, spdlog::level::warn, "Falling back to default Quenlor network settings"));
  EXPECT_EQ(id.wan_config.coord_url, wan::default_network_settings().coord_url);
  EXPECT_EQ(id.wan_config.relay_url, wan::default_network_settings().relay_url);
  // The unreadable override is left for its owner to correct, not deleted or rewritten.
  EXPECT_EQ(test::read_file(dir() / "network-override.json"), "{not json");
}

TEST_F(StoreTest, WithoutADirectoryTheConfigurationDirectoryIsUsed) {
  text::set_app_dirs(std::nullopt, std::nullopt);
  // Neither level of this path exists yet, so the load has to create the parents as well.
  setenv("TERVIN_CONFIG_DIR", (tmp_.path() / "env" / "nested").c_str(), 1);
  auto id = load_or_create_identity(std::nullopt, std::string("x"));
  // Unset before the ASSERT, which returns at once on failure and would otherwise leak the
  // variable into later tests.
  unsetenv("TERVIN_CONFIG_DIR");
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(id->identity_path, tmp_.path() / "env" / "nested" / "identity.json");
  EXPECT_TRUE(fs::exists(id->identity_path));
}

TEST_F(StoreTest, UnusableDirectoryFailsWithIo) {
  // A path below a regular file can never become a directory, whatever the user's rights, so this
  // fails even when the tests run as root.
  test::write_file(tmp_.path() / "plain-file", "x");
  auto r = load_or_create_identity(tmp_.path() / "plain-file" / "sub", std::string("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(PemToDer, Table) {
  // Marker lines are dropped, the other lines are trimmed and joined, and the result is decoded
  // strictly. QUJD gives 41 42 43 and RA== gives 44. Markers are optional, and their label is not
  // compared with anything. In RB== the second character sets bits beyond the last whole byte, so
  // it is refused although it would give the same 44.
  struct Case {
    std::string pem;
    bool ok;
    std::string hex;
  } cases[] = {
      {"-----BEGIN X-----\nQUJD\nRA==\n-----END X-----\n", true, "41424344"},
      {"-----BEGIN X-----\r\nQUJD\r\nRA==\r\n-----END X-----\r\n", true, "41424344"},
      {"  QUJD  \n\tRA==\n", true, "41424344"},
      {"QUJDRA==", true, "41424344"},
      {"", true, ""},
      {" -----BEGIN X-----\nQUJD", false, ""},  // a marker line must start at the first column
      {"QUJDRA", false, ""},                      // padding required
      {"QUJDRB==", false, ""},                    // stray bits
      {"QU JD", false, ""},
  };
  for (const auto& c : cases) {
    auto r = pem_to_der(c.pem);
    ASSERT_EQ(r.has_value(), c.ok) << c.pem;
    if (c.ok) {
      EXPECT_EQ(test::to_hex(*r), c.hex);
    } else {
      EXPECT_EQ(r.error().display().rfind("TLS / crypto error: invalid PEM base64: ", 0), 0u);
    }
  }
}

TEST(ParseEndpointSecret, Table) {
  const std::string lower = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(parse_endpoint_secret(lower));
  // Surrounding whitespace and letter case are accepted, and the output is lower case again.
  EXPECT_EQ(parse_endpoint_secret(" " + upper + "\n")->secret_hex(), lower);
  // Exactly 64 digits are required: this has 62, the next 63, and the one after 66. The zz case
  // keeps the length right, so only the digit check can reject it.
  EXPECT_FALSE(parse_endpoint_secret(lower.substr(2)));
  EXPECT_FALSE(parse_endpoint_secret(lower.substr(1)));
  EXPECT_FALSE(parse_endpoint_secret(lower + "00"));
  EXPECT_FALSE(parse_endpoint_secret("zz" + lower.substr(2)));
  EXPECT_FALSE(parse_endpoint_secret(""));
}

}  // namespace
}  // namespace tervin::identity
